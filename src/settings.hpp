// The settings file and its one key, the path of the debug log.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace jcr {

inline constexpr std::string_view kSettingsPath =
    "/etc/jentor-container-runtime/jentor_config.toml";
inline constexpr std::string_view kDebugKeyPath = "jentor-container-runtime.debug_runtime";
inline constexpr std::string_view kDefaultDebugFilePath = "/dev/null";

struct config {
  std::string debugFilePath;
};

// Reads and parses the settings file at `path` and looks the debug log's key up.
Result<config> getConfig(std::string_view path = kSettingsPath);

// Looks "table.key" up in a TOML document's text. An absent key gives `fallback`; a present key
// that is not a TOML string is an error. Exposed for tests.
Result<std::string> lookupString(std::string_view tomlText, std::string_view sourceName,
                                 std::string_view keyPath, std::string_view fallback);

// Opens the debug log for appending (created 0644 when missing, close-on-exec); returns the
// descriptor.
Result<int> openDebugLog(const std::string& path);

}  // namespace jcr
