// The hand-off: find runc on PATH and replace the process with it.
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

// Finds runc, logs its path, and execs it with argv[1...] and the deduplicated environment.
// Never returns: on failure the error exit ends the process.
[[noreturn]] void execRunc(std::span<const char* const> argv);

}  // namespace jcr
