// The settings file: the debug log's path, which requests of a container the create honours and
// which low-level runtime the shim hands over to. The shim reads it at every command;
// `jentor-ctk explain --bundle` reads the same file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/inject.hpp"

namespace jcr {

inline constexpr std::string_view kSettingsPath =
    "/etc/jentor-container-runtime/jentor_config.toml";
inline constexpr std::string_view kDebugKeyPath = "jentor-container-runtime.debug_runtime";
inline constexpr std::string_view kAcceptEnvKeyPath =
    "jentor-container-runtime.accept_env_when_unprivileged";
inline constexpr std::string_view kAcceptMountsKeyPath =
    "jentor-container-runtime.accept_device_list_as_mounts";
inline constexpr std::string_view kLibraryTimeoutKeyPath =
    "jentor-container-runtime.library_timeout_ms";
inline constexpr std::string_view kRuntimesKeyPath = "jentor-container-runtime.runtimes";
inline constexpr std::string_view kDefaultDebugFilePath = "/dev/null";
inline constexpr int64_t kDefaultLibraryTimeoutMs = 10000;

struct config {
  std::string debugFilePath;
  RequestPolicy policy;  // absent keys keep their defaults
  // How long a create waits for the management library before it fails.
  int64_t libraryTimeoutMs = kDefaultLibraryTimeoutMs;
  // The low-level runtime: names looked up on PATH or absolute paths, the first one found wins.
  std::vector<std::string> runtimes = {"runc"};
};

// Reads and parses the settings file at `path` and looks its keys up. The file must be a regular
// file: a FIFO, a device or a directory is an error at once, never a wait. A key of the wrong type
// is an error naming the key and the type it must have. A misspelt setting would silently leave
// its default in force, so a key of the table that the runtime does not know, and a top-level
// table whose name differs from the runtime's only in letter case, "_" for "-" or blanks, are
// errors naming the key or table and the known name nearest to it. Other top-level content is
// not read. Every entry of runtimes must be a name without "/" or an absolute path, and the list
// must not be empty.
Result<config> getConfig(std::string_view path = kSettingsPath);

// getConfig on a text already read: path names the file in errors.
Result<config> parseConfig(std::string_view text, std::string_view path);

// Every problem getConfig would stop at, each as getConfig words it (the first is its error), in
// the file's order: unknown keys, near-miss table names, values of the wrong type or out of range.
// A text that does not parse is one problem. Empty: getConfig accepts the text.
std::vector<Error> settingsProblems(std::string_view text, std::string_view path);

// A key of the table [jentor-container-runtime] and the type its value must have, as errors name
// it ("string", "boolean", "positive integer (milliseconds)", "array of strings").
struct SettingKey {
  std::string_view name;
  std::string_view type;
};
inline constexpr std::string_view kSettingsTable = "jentor-container-runtime";
// The known keys, in the order the settings file documents them.
std::span<const SettingKey> settingKeys();
// The known key nearest to a misspelt one, as the unknown-key error suggests it.
std::string_view nearestSettingKey(std::string_view key);

// Opens the debug log for appending (created 0644 when missing, close-on-exec); returns the
// descriptor. It must be a regular file or a character device (such as /dev/null); a FIFO that
// no process reads is an error of the open, never a wait.
Result<int> openDebugLog(const std::string& path);

}  // namespace jcr
