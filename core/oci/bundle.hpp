// The bundle's config.json as a file: opened without blocking, read through a mapping, and replaced
// whole (or, where the bundle directory cannot be written, rewritten in place).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/file.hpp"
#include "core/base/result.hpp"
#include "core/oci/codec.hpp"

namespace jcr {

// A failed step of the handling of config.json as a file: which step, as the runtime's error
// exit words it ("read OCI spec file", "write OCI spec file", "failed to truncate", "failed to
// seek"), and the error.
struct SpecFileFailure {
  std::string context;
  Error error;
};

// config.json opened for reading and writing (close-on-exec), with its status.
using SpecFile = RegularFile;

// Opens the file at path as openRegularFile does; what is not a regular file is refused with
// "open <path>: [a symbolic link to ]a FIFO, not a regular file" and the like.
Result<SpecFile> openSpecFile(const std::string& path);

// The text of an opened config.json from its start: a read-only mapping of the file, or, when the
// file is empty or cannot be mapped, a buffer read from it. A mapping costs a page fault per 16
// pages already in the page cache where a buffer costs one per page written. Should the file be
// cut short while the mapping is in use, its pages past the new end read as zeros from then on
// rather than end the process with SIGBUS, and intact() says so. Move-only; one mapping at a time
// is guarded so, and a second text is read into a buffer.
class SpecText {
 public:
  SpecText() = default;
  SpecText(SpecText&& other) noexcept;
  SpecText& operator=(SpecText&& other) noexcept;
  ~SpecText();
  std::string_view view() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), mapSize_) : buffer_;
  }
  // An error when the mapped file was cut short or changed its size since it was mapped, so that
  // what view() gave may not be what the file held: "the file was cut short while it was read
  // (N bytes when opened, M now) ...". Checked after the last use of the text.
  Status intact() const;
  // Gives the memory back; view() is empty afterwards.
  void release();

 private:
  friend Result<SpecText> readSpecText(const SpecFile& file);
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  int fd_ = -1;  // the mapped file's, for intact()
  std::string buffer_;
};

// Reads the whole file from its start (see SpecText).
Result<SpecText> readSpecText(const SpecFile& file);

// Replaces the file's content with text through fd: truncate, seek to the start, write. When one
// of these fails, the original bytes are written back (best effort) and the first failure is
// returned. `path` names the file in error texts.
std::optional<SpecFileFailure> rewriteInPlace(int fd, std::string_view path,
                                              std::string_view original, std::string_view text);

// Replaces the opened file at path with text through replaceFile: a new file
// ".config.json.<random>" beside it with the original's owner, mode and security.selinux label,
// renamed over path. Only when the directory cannot be written to is the original rewritten in
// place (rewriteInPlace, the original bytes read again from the file).
std::optional<SpecFileFailure> replaceSpecFile(const SpecFile& file, const std::string& path,
                                               std::string_view text);

// Produces the new text in pieces, each handed to the given writer (oci::encode's sink form);
// returns the writer's first failure.
using TextSource = std::function<Status(const oci::TextSink& write)>;

// As above, with the text produced piece by piece straight into the new file, so that it is never
// held whole. The in-place fallback collects it first: it must not truncate before the text is
// complete.
std::optional<SpecFileFailure> replaceSpecFile(const SpecFile& file, const std::string& path,
                                               const TextSource& source);

}  // namespace jcr
