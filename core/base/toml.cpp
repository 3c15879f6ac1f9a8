/*
 * Decides whether toml++ may parse a text. nonAsciiOutsideStrings walks the bytes with a small
 * mode machine (outside, comment, basic or literal string, multi-line basic or literal string) and
 * reports the line and column of the first non-ASCII character found outside strings and comments.
 * unreadableByToml refuses such a text outright. Otherwise, if the text holds any non-ASCII
 * character, it parses an ASCII copy in which each character became 'x', and reports that copy's
 * parse error, whose place is also the original's.
 */
#include "core/base/toml.hpp"

namespace jcr {

namespace {

// The place of the first character that is not ASCII outside strings and comments.
std::optional<TextPlace> nonAsciiOutsideStrings(std::string_view s) {
  enum { None, Comment, Basic, Literal, MlBasic, MlLiteral } mode = None;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes do not advance the column, so columns count characters and not bytes.
    if ((c & 0xC0) != 0x80) ++column;  // a character's first byte
    if (c == '\n') {
      ++line;
      column = 0;
      if (mode != MlBasic && mode != MlLiteral) mode = None;  // the others end with the line
      continue;
    }
    switch (mode) {
      case None:
        if (c >= 0x80) return TextPlace{line, column};
        if (c == '#') {
          mode = Comment;
        } else if (c == '"' || c == '\'') {
          // Near the end of the text the comparison covers fewer than three bytes and fails, so a
          // final quote opens a single-line string.
          const bool triple = s.compare(i, 3, c == '"' ? "\"\"\"" : "'''") == 0;
          mode = c == '"' ? (triple ? MlBasic : Basic) : (triple ? MlLiteral : Literal);
          if (triple) i += 2, column += 2;
        }
        break;
      case Comment:
        break;
      case Basic:
        // An escape skips the next byte, so \" does not close the string; a backslash before a
        // line break is not skipped, so the line break still resets the mode.
        if (c == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
          ++i, ++column;
        } else if (c == '"') {
          mode = None;
        }
        break;
      case Literal:
        if (c == '\'') mode = None;
        break;
      case MlBasic:
      case MlLiteral: {
        const char q = mode == MlBasic ? '"' : '\'';
        if (mode == MlBasic && c == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
          ++i, ++column;
        } else if (c == static_cast<unsigned char>(q) && s.compare(i, 3, std::string(3, q)) == 0) {
          while (i + 3 < s.size() && s[i + 3] == q) ++i, ++column;  // up to two quotes end it
          i += 2, column += 2;
          mode = None;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<TomlRefusal> unreadableByToml(std::string_view text) {
  if (std::optional<TextPlace> at = nonAsciiOutsideStrings(text))
    return TomlRefusal{*at, std::string(kNonAsciiOutsideStrings)};
  // Each character that is not ASCII becomes one letter, so lines and columns stay.
  std::string ascii;
  bool any = false;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      ascii += ch;
    } else if ((c & 0xC0) != 0x80) {
      ascii += 'x';
      any = true;
    }
  }
  // An ASCII-only text has already passed the scan, so it is not parsed here.
  if (!any) return std::nullopt;
  toml::parse_result r = toml::parse(ascii);
  if (r) return std::nullopt;
  return TomlRefusal{{r.error().source().begin.line, r.error().source().begin.column},
                     std::string(r.error().description())};
}

}  // namespace jcr
