/*
 * Entry points between JSON text and oci::Spec; an empty text fails with an unexpected-end error
 * before any decoding.
 */
#include "oci/codec.hpp"

namespace oci {

jcr::Result<Spec> decode(std::string_view text) {
  if (text.empty()) return jcr::Error::text("unexpected end of JSON input");
  return jcr::Error::text("not implemented yet");
}

jcr::Result<std::string> encode(const Spec&) {
  return jcr::Error::text("not implemented yet");
}

}  // namespace oci
