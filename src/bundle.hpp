// The create path: read the bundle's config.json, inject the devices, write it back in place,
// then hand over to runc.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace jcr {

// A failed step of the create path: the error exit's context text and the error.
struct StepFailure {
  std::string context;
  Error error;
};

// The working directory: $PWD when it is absolute and names the same directory as ".",
// otherwise the kernel's answer.
Result<std::string> workingDirectory();

// Reads everything from the descriptor's position to the end of the file.
Status readAll(int fd, std::string& out);
// Writes all of text, continuing short writes; a write that transfers nothing is a failure.
Status writeAll(int fd, std::string_view text);

// Replaces the file's content with text through fd: truncate, seek to the start, write. When one
// of these fails, the original bytes are written back (best effort) and the first failure is
// returned. `path` names the file in error texts.
std::optional<StepFailure> rewriteInPlace(int fd, std::string_view path, std::string_view original,
                                          std::string_view text);

// Every step of the rewrite of <bundle>/config.json (the working directory when bundleDirPath is
// empty), up to and including the write. Nothing on success.
std::optional<StepFailure> rewriteBundleSpec(std::string_view bundleDirPath);

// The create path as the entry runs it: the rewrite, then the hand-off to runc; any failure ends
// the process through the error exit.
[[noreturn]] void createContainer(std::string_view bundleDirPath,
                                  std::span<const char* const> argv);

}  // namespace jcr
