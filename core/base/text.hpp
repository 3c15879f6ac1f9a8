// Quoting and escaping texts for log lines and error renderings.
#pragma once

#include <string>
#include <string_view>

namespace jcr {

// The text between double quotes, each character written as Go's %q writes it: a backslash before
// a quote or a backslash; \a \b \f \n \r \t \v; other ASCII controls and every byte that is not
// part of a valid UTF-8 sequence as \xNN; printable characters (letters, marks, numbers,
// punctuation, symbols, the ASCII space) as they are; every other character as \uNNNN, or
// \UNNNNNNNN above U+FFFF. Hexadecimal digits are lower case.
std::string quoted(std::string_view s);

// The text with the characters that could end or disguise a log line escaped: \n and \t, every
// other control character (U+0000 to U+001F, U+007F to U+009F) and the line and paragraph
// separators U+2028 and U+2029 as \uNNNN. Everything else, invalid UTF-8 included, stays as it is,
// so a text without such characters comes back unchanged.
std::string escapeControls(std::string_view s);

}  // namespace jcr
