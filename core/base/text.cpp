/*
 * Escapes and quotes text for JSON, for messages and for log lines, cleans paths lexically and
 * checks JSON nesting depth. JSON escaping finds runs of plain bytes with skipPlain (sixteen bytes
 * at a time with SSE2, otherwise through the kJsonSpecial table), copies each run whole and
 * escapes only the byte that ends it. jsonInto is a template over its output, so the same walk
 * either appends or, through Length, only counts.
 */
#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jcr {
namespace {

struct Range {
  uint32_t lo, hi;
};
// Must be sorted by lo and disjoint for the binary search in printable.
constexpr Range kPrintable[] = {
#include "core/base/go_printable.inc"
};

bool printable(uint32_t cp) {
  // Finds the first range starting above cp; cp is printable only when it lies inside the range
  // before that one.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](uint32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a JSON string may not hold as they are: controls, " \ < > &, and every non-ASCII
// byte (checked as UTF-8, and for U+2028 and U+2029). JsonEscapes::Controls escapes fewer.
constexpr std::array<bool, 256> kJsonSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

// Index of the first byte of s at or after i that is in kJsonSpecial, or s.size().
size_t skipPlain(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  // Only whole 16-byte blocks are loaded here; a tail of fewer than 16 bytes falls to the table
  // loop below.
  for (; i + 16 <= s.size(); i += 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare puts the non-ASCII bytes (negative) below 0x20 with the controls.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(c, space), _mm_cmpeq_epi8(c, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, backslash), _mm_cmpeq_epi8(c, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(c, gt), _mm_cmpeq_epi8(c, amp))));
    // One mask bit per byte, and the lowest set bit marks the first special byte: a mask of 0b100
    // returns i + 2.
    if (int mask = _mm_movemask_epi8(special))
      return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (i < s.size() && !kJsonSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Measures what appendJsonString writes.
struct Length {
  size_t size = 0;
  void push_back(char) { ++size; }
  void append(std::string_view s) { size += s.size(); }
};

// appendJsonString and jsonStringLength in one, so that they cannot disagree.
template <class Out>
void jsonInto(Out& out, std::string_view s, JsonEscapes escapes) {
  const bool all = escapes == JsonEscapes::All;
  out.push_back('"');
  // start is the first byte not yet copied, so each plain run reaches out in a single append.
  size_t start = 0, i = 0;
  while ((i = skipPlain(s, i)) < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!all && (c >= 0x80 || c == '<' || c == '>' || c == '&')) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      CodePoint r = decodeUtf8(s.substr(i));
      bool separator = r.cp == 0x2028 || r.cp == 0x2029;
      if (r.len != 0 && !separator) {
        i += r.len;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (separator) {
        out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += r.len;
      } else {
        out.append("\\ufffd");
        ++i;
      }
      start = i;
      continue;
    }
    out.append(s.substr(start, i - start));
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (all && (c == '\n' || c == '\r' || c == '\t')) {
      out.push_back('\\');
      out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void appendHex(std::string& out, const char* form, uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, form, v);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, JsonEscapes escapes) {
  jsonInto(out, s, escapes);
}

size_t jsonStringLength(std::string_view s, JsonEscapes escapes) {
  Length length;
  jsonInto(length, s, escapes);
  return length.size;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    CodePoint r = decodeUtf8(s.substr(i));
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
    CodePoint r = decodeUtf8(s.substr(i));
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

std::string cleanPath(std::string_view path) {
  // Drops empty and "." parts and cancels each ".." against the part before it; a ".." with
  // nothing to cancel is kept in a relative path and dropped at the root: "a/../../b" gives "../b"
  // and "/../x" gives "/x".
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

size_t jsonTooDeep(std::string_view text, size_t maxDepth) {
  // Counts brackets outside strings, skipping the byte after a backslash inside one, and returns
  // the 1-based line of the first bracket deeper than maxDepth, or 0 if there is none. With
  // maxDepth 2, "[[[" returns 1. A closer at depth 0 is ignored.
  size_t depth = 0, line = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (inString) {
      if (c == '\\') ++i;
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if ((c == '[' || c == '{') && ++depth > maxDepth) {
      return line;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

}  // namespace jcr
