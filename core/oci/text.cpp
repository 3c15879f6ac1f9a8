#include "core/oci/text.hpp"

#include <cstring>

#include "core/base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oci::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at the start of s, or -1.
long escapeAt(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Index of the first byte of s at or after i that is not ASCII, or s.size().
size_t skipAscii(std::string_view s, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (int mask = _mm_movemask_epi8(chunk)) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while ((i = skipAscii(s, i)) < s.size()) {
    size_t n = jcr::decodeUtf8(s.substr(i)).len;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendRepairedUtf8(std::string& out, std::string_view s) {
  size_t start = 0, i = 0;
  while ((i = skipAscii(s, i)) < s.size()) {
    size_t n = jcr::decodeUtf8(s.substr(i)).len;
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append(kReplacement);
    start = ++i;
  }
  out.append(s.substr(start));
}

std::optional<std::string> rewriteLoneSurrogates(std::string_view text) {
  std::optional<std::string> copy;
  size_t pos = 0;
  // Outside strings a backslash is a syntax error anyway, so escapes can be found by scanning
  // from one backslash to the next: an escape never contains a backslash of its own.
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\\', text.size() - pos);
    if (hit == nullptr) break;
    size_t i = static_cast<const char*>(hit) - text.data();
    long unit = escapeAt(text.substr(i));
    if (unit < 0) {
      pos = i + 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escapeAt(text.substr(i + 6));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        pos = i + 12;
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      pos = i + 6;
      continue;
    }
    if (!copy) copy.emplace(text);
    copy->replace(i + 2, 4, "fffd");
    pos = i + 6;
  }
  return copy;
}

std::optional<std::string> clampExponents(std::string_view text) {
  std::optional<std::string> copy;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    // Outside strings an e is either in true or false, followed by a delimiter, or an exponent.
    if (c != 'e' && c != 'E') continue;
    size_t start = i + 1;
    if (start < text.size() && (text[start] == '+' || text[start] == '-')) ++start;
    size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    size_t significant = start;
    while (significant < end && text[significant] == '0') ++significant;
    if (end - significant > 9) {
      if (!copy) copy.emplace(text);
      copy->replace(start, end - start - 9, end - start - 9, '0');
      copy->replace(end - 9, 9, 9, '9');
    }
    i = end - 1;
  }
  return copy;
}

}  // namespace oci::detail
