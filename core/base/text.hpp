// UTF-8 decoding, JSON strings, and quoting and escaping texts for log lines and error renderings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jcr {

// One character of a UTF-8 text.
struct CodePoint {
  char32_t cp;  // the character; the first byte itself where len is 0
  size_t len;   // its bytes, 1 to 4; 0: the bytes here are no valid UTF-8 sequence
};

// The character whose UTF-8 sequence starts s (not empty). Invalid are a stray continuation byte,
// an overlong form, an encoded surrogate, a code point beyond U+10FFFF and a cut sequence.
inline CodePoint decodeUtf8(std::string_view s) {
  auto b = [s](size_t i) -> char32_t { return static_cast<unsigned char>(s[i]); };
  auto continues = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  const char32_t c = b(0);
  if (c < 0x80) return {c, 1};
  if (c < 0xC2) return {c, 0};
  if (c < 0xE0) {
    if (s.size() < 2 || !continues(1)) return {c, 0};
    return {(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  }
  if (c < 0xF0) {
    // The second byte's range excludes the overlong forms (E0) and the surrogates (ED).
    if (s.size() < 3) return {c, 0};
    char32_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || !continues(2)) return {c, 0};
    return {(c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
  }
  if (c < 0xF5) {
    // The second byte's range excludes the overlong forms (F0) and beyond U+10FFFF (F4).
    if (s.size() < 4) return {c, 0};
    char32_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || !continues(2) || !continues(3)) return {c, 0};
    return {(c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
  }
  return {c, 0};
}

// The text up to its first byte that is not part of a valid UTF-8 sequence: for a fixed-width
// field that cut its text inside a character.
inline std::string_view wholeCharacters(std::string_view s) {
  size_t n = 0;
  for (CodePoint c; n < s.size() && (c = decodeUtf8(s.substr(n))).len != 0;) n += c.len;
  return s.substr(0, n);
}

// What a JSON string escapes besides " and \ (always \" and \\).
enum class JsonEscapes {
  // The controls U+0000 to U+001F as \u00xx; every other byte as it is, invalid UTF-8 included.
  Controls,
  // \n \r \t for those controls, the other controls as \u00xx; < > & as \u003c \u003e \u0026;
  // U+2028 and U+2029 as \u2028 and \u2029; \ufffd for each byte that is not valid UTF-8.
  All,
};

// Appends s as a JSON string, between double quotes; hexadecimal digits are lower case.
void appendJsonString(std::string& out, std::string_view s, JsonEscapes escapes);

// The number of bytes appendJsonString writes for s.
size_t jsonStringLength(std::string_view s, JsonEscapes escapes);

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

// The line (counted from 1) on which a JSON text nests arrays and objects deeper than maxDepth; 0
// when it never does. Brackets inside strings do not count; the text need not be valid JSON. For
// readers whose models recurse, checked before they parse.
size_t jsonTooDeep(std::string_view text, size_t maxDepth);

// Lexical cleaning of a path: repeated and trailing "/" dropped, "." and ".." resolved by text
// ("/dev/./null" and "/dev//null" are "/dev/null"); the empty path is ".".
std::string cleanPath(std::string_view path);

}  // namespace jcr
