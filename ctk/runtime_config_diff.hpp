// A unified diff of two texts, for `runtime configure|remove --dry-run`.
#pragma once

#include <string>
#include <string_view>

namespace jcr::ctk {

// The change from `before` to `after` as a unified diff (three lines of context) with the given
// file names in its header; empty when the texts are equal.
std::string unifiedDiff(std::string_view before, std::string_view after, std::string_view fromName,
                        std::string_view toName);

}  // namespace jcr::ctk
