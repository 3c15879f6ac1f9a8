#include "core/base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace jcr {
namespace {

struct Range {
  uint32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "core/base/go_printable.inc"
};

bool printable(uint32_t cp) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](uint32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

struct Rune {
  uint32_t cp;
  size_t len;  // 0: the bytes at this place are no valid UTF-8 sequence
};

// The character whose UTF-8 sequence starts at s[i].
Rune decode(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {c, 0};
  }
  if (i + n > s.size()) return {c, 0};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {c, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {c, 0};
  }
  return {cp, n};
}

void appendHex(std::string& out, const char* form, uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, form, v);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (r.len == 0) {  // a stray byte
      appendHex(out, "\\x%02x", r.cp);
      ++i;
      continue;
    }
    std::string_view bytes = s.substr(i, r.len);
    i += r.len;
    switch (r.cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (printable(r.cp)) {
      out.append(bytes);
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      appendHex(out, "\\x%02x", r.cp);
    } else if (r.cp < 0x10000) {
      appendHex(out, "\\u%04x", r.cp);
    } else {
      appendHex(out, "\\U%08x", r.cp);
    }
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    size_t len = r.len == 0 ? 1 : r.len;
    bool control = r.cp < 0x20 || (r.cp >= 0x7F && r.cp <= 0x9F);
    if (r.len == 0 || !(control || r.cp == 0x2028 || r.cp == 0x2029)) {
      out.append(s.substr(i, len));
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else {
      appendHex(out, "\\u%04x", r.cp);
    }
    i += len;
  }
  return out;
}

}  // namespace jcr
