// Whole-file reading and writing on descriptors, the jobs every room shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr {

// What a file of this mode is, for errors about files that are not what they should be:
// "a directory", "a FIFO", "a character device", "a block device", "a socket".
const char* fileKind(mode_t mode);

// Reads everything from the descriptor's position to the end of the file.
Status readAll(int fd, std::string& out);
// Writes all of text, continuing short writes; a write that transfers nothing is a failure.
Status writeAll(int fd, std::string_view text);

}  // namespace jcr
