// libFuzzer target: arbitrary bytes go to the decoder; whatever decodes must encode, and the
// encoded text must decode again to a model that encodes to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "oci/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto spec = oci::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!spec) return 0;
  auto text = oci::encode(*spec);
  if (!text) {
    std::fprintf(stderr, "encode failed: %s\n", text.error().message().c_str());
    std::abort();
  }
  // The encoder sizes its buffer in a first pass; with libstdc++ a string reserved for 30 bytes
  // or more has exactly the reserved capacity, so a miscount shows as a difference here.
  if (text->size() >= 30 && text->capacity() != text->size()) {
    std::fprintf(stderr, "output of %zu bytes in a buffer of %zu\n", text->size(),
                 text->capacity());
    std::abort();
  }
  auto again = oci::decode(*text);
  if (!again) {
    std::fprintf(stderr, "own output rejected: %s\n%s\n", again.error().message().c_str(),
                 text->c_str());
    std::abort();
  }
  auto text2 = oci::encode(*again);
  if (!text2 || *text2 != *text) {
    std::fprintf(stderr, "not stable:\n%s\n%s\n", text->c_str(),
                 text2 ? text2->c_str() : "(encode failed)");
    std::abort();
  }
  return 0;
}
