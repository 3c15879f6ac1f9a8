// Text handling shared by the decoder and the encoder: UTF-8 repair and the rewrites of unpaired
// surrogate escapes and of exponents out of the parser's range. Internal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oci::detail {

// Appends s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD
// (one replacement per byte).
void appendRepairedUtf8(std::string& out, std::string_view s);

// Whether s is valid UTF-8 throughout.
bool isValidUtf8(std::string_view s);

// The parser rejects \u escapes of unpaired UTF-16 surrogates; they stand for U+FFFD. Returns
// a copy of text with each such escape rewritten in place to \ufffd (same length, so
// positions are kept), or nothing when the text has none.
std::optional<std::string> rewriteLoneSurrogates(std::string_view text);

// The parser rejects exponents beyond the range of an int (1e99999999999) although the text is
// valid JSON; any exponent of more than nine digits means overflow or underflow all the same.
// Returns a copy of text with every such exponent rewritten in place to 0...0999999999 (same
// length), or nothing when the text has none.
std::optional<std::string> clampExponents(std::string_view text);

}  // namespace oci::detail
