// The runtime record: per runtime root and container, the runtime that the container's create
// was handed to, so that every later command of the container reaches that runtime whatever PATH
// the engine gives it (podman gives kill, delete, pause and resume none). A create writes it, a
// delete that succeeds removes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr {

// The directory of the records: /run/jentor-container-runtime/containers for root in the initial
// user namespace; $XDG_RUNTIME_DIR/jentor-container-runtime/containers for every other user and
// inside user namespaces (rootless engines); empty when neither applies (no absolute
// XDG_RUNTIME_DIR).
std::string recordDir();

// Whether id can name a record: not empty, no "/", not "." or "..", at most 200 bytes.
bool recordableId(std::string_view id);

// Writes the record of (root, id) in dir (created 0700 when missing), replacing one there.
Status writeRecord(const std::string& dir, std::string_view root, std::string_view id,
                   std::string_view runtimePath);

// The runtime path of the record of (root, id); nothing when there is none. A directory that is
// not the user's own, or that others may write to, is an error: its records are not trusted.
Result<std::optional<std::string>> readRecord(const std::string& dir, std::string_view root,
                                              std::string_view id);

// Removes the record of (root, id); none there is no error.
Status removeRecord(const std::string& dir, std::string_view root, std::string_view id);

}  // namespace jcr
