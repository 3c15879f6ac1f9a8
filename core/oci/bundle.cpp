#include "core/oci/bundle.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/file.hpp"
#include "core/base/sys.hpp"
#include "core/oci/codec.hpp"

namespace jcr {
namespace {

std::optional<StepFailure> failure(std::string context, Error error) {
  return StepFailure{std::move(context), std::move(error)};
}

std::optional<StepFailure> writeFailure(Error error) {
  return failure("write OCI spec file", std::move(error));
}

Error notRegular(const std::string& path, bool isLink, mode_t mode) {
  return Error::text("open " + path + ": " + (isLink ? "a symbolic link to " : "") +
                     fileKind(mode) + ", not a regular file");
}

// Reads the whole file from its start. Room for the whole file is reserved at once: appending
// chunk by chunk would grow the buffer up to twice the file's size.
Status readFromStart(int fd, off_t size, std::string& out) {
  if (sys::calls().lseek(fd, 0, SEEK_SET) != 0) return Error::fromErrno(errno);
  if (size > 0) out.reserve(static_cast<size_t>(size));
  return readAll(fd, out);
}

// The bundle directory cannot be written to: the file is rewritten through its own handle.
// `refused` is the failed create of the new file.
std::optional<StepFailure> rewriteInPlaceInstead(const SpecFile& file, const std::string& path,
                                                 const Error& refused, const TextSource& source) {
  if (file.isLink) {
    return writeFailure(Error::text(
        refused.message() + "; " + path +
        " is a symbolic link, so it can be neither replaced nor written through; check that the "
        "bundle directory is writable"));
  }
  std::string text;
  Status made = source([&text](std::string_view piece) {
    text.append(piece);
    return Status();
  });
  if (!made) return writeFailure(Error::text("write " + path + ": " + made.error().message()));
  std::string original;
  if (Status s = readFromStart(file.fd, file.st.st_size, original); !s) {
    return failure("read OCI spec file", Error::text("read " + path + ": " + s.error().message()));
  }
  return rewriteInPlace(file.fd, path, original, text);
}

}  // namespace

SpecText::SpecText(SpecText&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)),
      buffer_(std::move(other.buffer_)) {}

SpecText& SpecText::operator=(SpecText&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SpecText::~SpecText() {
  release();
}

void SpecText::release() {
  if (map_ != nullptr) ::munmap(map_, mapSize_);
  map_ = nullptr;
  mapSize_ = 0;
  std::string().swap(buffer_);
}

Result<SpecText> readSpecText(const SpecFile& file) {
  SpecText text;
  if (file.st.st_size > 0) {
    auto size = static_cast<size_t>(file.st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (map != MAP_FAILED) {
      text.map_ = map;
      text.mapSize_ = size;
      return text;
    }
  }
  if (Status s = readFromStart(file.fd, file.st.st_size, text.buffer_); !s) return s.error();
  return text;
}

Result<SpecFile> openSpecFile(const std::string& path) {
  return openRegularFile(path, O_RDWR, notRegular);
}

std::optional<StepFailure> rewriteInPlace(int fd, std::string_view path, std::string_view original,
                                          std::string_view text) {
  std::string p(path);
  std::optional<StepFailure> failed;
  if (sys::calls().ftruncate(fd, 0) != 0) {
    failed = failure("failed to truncate", Error::withErrno("truncate " + p, errno));
  } else if (sys::calls().lseek(fd, 0, SEEK_SET) != 0) {
    failed = failure("failed to seek", Error::withErrno("seek " + p, errno));
  } else if (Status s = writeAll(fd, text); !s) {
    failed = writeFailure(Error::text("write " + p + ": " + s.error().message()));
  }
  if (failed) {
    // The engine owns this bundle: put the original bytes back rather than leave it empty or
    // half written. Best effort; the error exit reports the first failure.
    if (sys::calls().lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, original).ok()) {
      (void)sys::calls().ftruncate(fd, static_cast<off_t>(original.size()));
    }
  }
  return failed;
}

std::optional<StepFailure> replaceSpecFile(const SpecFile& file, const std::string& path,
                                           std::string_view text) {
  return replaceSpecFile(file, path, [text](const oci::TextSink& write) { return write(text); });
}

std::optional<StepFailure> replaceSpecFile(const SpecFile& file, const std::string& path,
                                           const TextSource& source) {
  NewFile like;
  like.mode = file.st.st_mode;
  like.uid = file.st.st_uid;
  like.gid = file.st.st_gid;
  like.labelFrom = file.fd;
  like.labelName = "config.json";
  bool notCreated = false;
  Status done = replaceFile(
      path, like,
      [&source](int fd) {
        return source([fd](std::string_view piece) { return writeAll(fd, piece); });
      },
      &notCreated);
  if (done) return std::nullopt;
  const int err = done.error().errnum();
  if (notCreated && (err == EACCES || err == EPERM || err == EROFS)) {
    return rewriteInPlaceInstead(file, path, done.error(), source);
  }
  return writeFailure(done.error());
}

}  // namespace jcr
