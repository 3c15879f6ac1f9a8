// libFuzzer target: arbitrary bytes go to the decoder; whatever decodes must encode, and the
// encoded text must decode again to a model that encodes to the same text. The bytes also go
// in as the value of a member outside the model, which must come back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/oci/codec.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s:\n%s\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// Decodes and encodes input; what decodes must encode, stably. Returns the text, or nothing
// when the input is rejected.
bool roundTrip(std::string_view input, std::string& text) {
  auto spec = oci::decode(input);
  auto borrowed = oci::decodeBorrowing(input);
  if (spec.ok() != borrowed.ok()) fail("borrowing decode differs", std::string(input), "");
  if (!spec) return false;
  auto out = oci::encode(*spec);
  if (!out) fail("encode failed", out.error().message(), "");
  text = std::move(*out);
  auto fromBorrowed = oci::encode(*borrowed);
  if (!fromBorrowed || *fromBorrowed != text)
    fail("borrowing decode encodes otherwise", text, fromBorrowed ? *fromBorrowed : "(failed)");
  // The encoder sizes its buffer in a first pass; with libstdc++ a string reserved for 30 bytes
  // or more has exactly the reserved capacity, so a miscount shows as a difference here.
  if (text.size() >= 30 && text.capacity() != text.size())
    fail("output in a buffer of another size", text, std::to_string(text.capacity()));
  auto again = oci::decode(text);
  if (!again) fail("own output rejected", again.error().message(), text);
  auto text2 = oci::encode(*again);
  if (!text2 || *text2 != text) fail("not stable", text, text2 ? *text2 : "(encode failed)");
  return true;
}

// The text without white space outside strings, when it holds at most one value (no comma or
// colon outside brackets, none closed that it did not open) and every byte is printable ASCII
// or white space and none is one the encoder escapes (backslash < > &); otherwise false.
bool plainCompact(std::string_view s, std::string& out) {
  bool inString = false;
  long depth = 0;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (c == '\\' || c == '<' || c == '>' || c == '&' || (!space && (c < 0x20 || c > 0x7e)))
      return false;
    if (c == '"') inString = !inString;
    if (!inString) {
      if (space) continue;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth < 0) return false;
      if (depth == 0 && (c == ',' || c == ':')) return false;
    }
    out.push_back(c);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text;
  roundTrip(input, text);

  // The input as the value of a member outside the model: carried through as it was written.
  const std::string open = R"({"ociVersion":"","x-carried":)";
  std::string wrapped = open + std::string(input) + "}";
  if (!roundTrip(wrapped, text)) return 0;
  std::string compact;
  if (plainCompact(input, compact) && text != open + compact + "}")
    fail("carried member changed", wrapped, text);
  return 0;
}
