// A unified diff of two texts, for `runtime configure|remove --dry-run`, made by diff(1).
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr::ctk {

// The change from `before` to `after` as `diff -u` gives it (three lines of context), with the
// given file names in its header; empty when the texts are equal. An error when diff cannot be
// run or fails.
Result<std::string> unifiedDiff(std::string_view before, std::string_view after,
                                std::string_view fromName, std::string_view toName);

}  // namespace jcr::ctk
