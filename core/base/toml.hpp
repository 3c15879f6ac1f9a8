// toml++ as the project reads TOML files (the settings file, the engines' files): header-only,
// without exceptions or formatters, and with a check every text passes before toml++ sees it.
#pragma once

// toml++ 3.3 asserts that a table header's key begins with a key character or a quote, which a
// file may break ("[\x01]"): a debug build would abort where its parser goes on to refuse the text
// with a parse error, as release builds do. Its assertions are off in every build type.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jcr {

// A place in a text, both counted from 1; the column in characters.
struct TextPlace {
  size_t line, column;
};

// Why toml++ must not read the text, and where; nothing when it may. toml++ 3.3, asking whether a
// character that is not ASCII is white space, reaches code its authors marked unreachable
// (undefined behaviour) for many (U+00A1 to U+0499 among them). TOML allows such characters only
// in strings and comments, so a text holding one elsewhere is refused; and since toml++ reading a
// malformed text may look at a character a string seemed to hold, a text with any is first read
// with each such character in place of an ASCII letter: its syntax error, if it has one, is the
// text's.
struct TomlRefusal {
  TextPlace place;
  std::string why;
};
std::optional<TomlRefusal> unreadableByToml(std::string_view text);

// The error text for a character that is not ASCII where TOML allows none.
inline constexpr std::string_view kNonAsciiOutsideStrings =
    "a character that is not ASCII outside a string or a comment, where TOML allows none";

}  // namespace jcr
