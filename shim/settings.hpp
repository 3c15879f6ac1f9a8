// The settings file and its one key, the path of the debug log.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr {

inline constexpr std::string_view kSettingsPath =
    "/etc/jentor-container-runtime/jentor_config.toml";
inline constexpr std::string_view kDebugKeyPath = "jentor-container-runtime.debug_runtime";
inline constexpr std::string_view kDefaultDebugFilePath = "/dev/null";

struct config {
  std::string debugFilePath;
};

// Reads and parses the settings file at `path` and looks the debug log's key up. The file must be
// a regular file: a FIFO, a device or a directory is an error at once, never a wait.
Result<config> getConfig(std::string_view path = kSettingsPath);

// Opens the debug log for appending (created 0644 when missing, close-on-exec); returns the
// descriptor. It must be a regular file or a character device (such as /dev/null); a FIFO that
// no process reads is an error of the open, never a wait.
Result<int> openDebugLog(const std::string& path);

}  // namespace jcr
