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
#include <string_view>

namespace jcr {

// A place in a text, both counted from 1; the column in characters.
struct TextPlace {
  size_t line, column;
};

// The place of the first character that is not ASCII outside TOML strings and comments, nothing
// when there is none. TOML allows such characters nowhere else, and toml++ 3.3, asking whether
// one of them is white space, reaches code its authors marked unreachable (undefined behaviour)
// for many (U+00A1 to U+0499 among them): a text holding one is refused before toml++ reads it.
std::optional<TextPlace> nonAsciiOutsideStrings(std::string_view text);

// The error text for it, in toml++'s words' place.
inline constexpr std::string_view kNonAsciiOutsideStrings =
    "a character that is not ASCII outside a string or a comment, where TOML allows none";

}  // namespace jcr
