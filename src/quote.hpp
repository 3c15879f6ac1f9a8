// Quoting texts for log lines and error renderings.
#pragma once

#include <string>
#include <string_view>

namespace jcr {

// The text between double quotes, with backslash escapes for quotes, backslashes and control
// characters (\a \b \f \n \r \t \v, others as \xNN); valid UTF-8 stays as it is, and every byte
// that is not part of a valid UTF-8 sequence is written as \xNN.
std::string quoted(std::string_view s);

}  // namespace jcr
