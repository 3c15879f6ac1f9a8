// The hand-off: find a runtime on PATH and replace the process with it (or, for a delete, run it
// and wait).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace jcr {

// Searched when PATH is unset or empty (engines run some commands without PATH).
inline constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Looks `file` up in the directories of `pathEnv` (a PATH value; an empty entry is "."). A
// candidate qualifies when stat(2) succeeds, it is no directory and one of its execute bits is set.
Result<std::string> lookPath(std::string_view file, std::string_view pathEnv);

// The environment with empty entries dropped and only the first entry of each name kept.
std::vector<const char*> dedupEnv(const char* const* envp);

// Logs the runtime's path and execs it with argv[1...] and the deduplicated environment. Never
// returns: on failure the error exit ends the process.
[[noreturn]] void execRuntime(const std::string& path, std::span<const char* const> argv);

// Runs the runtime as execRuntime would exec it, in a child process, and waits for it: its exit
// status, or 128 + the signal that ended it.
Result<int> runRuntime(const std::string& path, std::span<const char* const> argv);

}  // namespace jcr
