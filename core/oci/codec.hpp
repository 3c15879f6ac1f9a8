// Reading config.json into the OCI 1.1.0 model and writing the model back, with the same
// results as the standard's reference decoder and encoder (see oci/README.md).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/oci/model.hpp"

namespace oci {

// Parses the text into a fresh model. The error says what was wrong and where (line, column
// and member path); the caller adds its own context.
jcr::Result<Spec> decode(std::string_view text);

// The same model, whose strings refer to text where it holds them as they are (no escapes, valid
// UTF-8) instead of copying them. text must stay unchanged and in place as long as the model, and
// every string taken from it, is used.
jcr::Result<Spec> decodeBorrowing(std::string_view text);

// Which empty members a write leaves out.
enum class Omit {
  // The reference's rule, which runc reads by: every omitempty member that is empty ("", false,
  // 0, absent, [] or {}).
  empty,
  // crun's reading tells a member written empty from an absent one: an omitempty member the
  // decoded text wrote (not as null) stays, empty or not; only the others follow the reference.
  emptyUnwritten,
};

// Writes the model as compact JSON, members in the reference order, without a final line break.
jcr::Result<std::string> encode(const Spec& spec, Omit omit = Omit::empty);

// Receives consecutive pieces of the text; a failure stops the encoding.
using TextSink = std::function<jcr::Status(std::string_view piece)>;

// Writes the same text as encode(), handed to sink in pieces of at most kPieceSize bytes, so
// that a large text is never held whole. Returns the first failure of sink.
inline constexpr size_t kPieceSize = 16384;
jcr::Status encode(const Spec& spec, const TextSink& sink, Omit omit = Omit::empty);

}  // namespace oci
