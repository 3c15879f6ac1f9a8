// The settings file (read in core/devices, where jentor-ctk reads it too) and the debug log.
#pragma once

#include <string>

#include "core/base/result.hpp"
#include "core/devices/settings.hpp"

namespace jcr {

// Opens the debug log for appending (created 0644 when missing, close-on-exec); returns the
// descriptor. It must be a regular file or a character device (such as /dev/null); a FIFO that
// no process reads is an error of the open, never a wait.
Result<int> openDebugLog(const std::string& path);

}  // namespace jcr
