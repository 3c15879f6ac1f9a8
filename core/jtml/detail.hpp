// Renderings of values for log lines: the quoted text and the detailed (Go-syntax-like) and
// plain forms of the binding's records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/jtml/jtml.hpp"

namespace jtml::detail {

// A text between double quotes; quote, backslash and control characters escaped.
std::string quote(std::string_view s);
// `[]string{"a", "b"}`; the empty list is `[]string{}`.
std::string stringList(const std::vector<std::string>& list);

// Detailed forms, naming each field.
std::string detailed(const handle& h);
std::string detailed(const Device& d);
std::string detailed(const jtmlPciInfo& p);
std::string detailed(std::span<const jtmlJX300CardInfo> cards);
// Plain forms: a record's field values in declaration order between braces, separated by one
// blank; texts unchanged (an empty one leaves nothing between its blanks), numbers in decimal,
// lists as their elements separated by blanks between square brackets.
// Example: {{4096 8192 5 0} 5 JX300 5 0 [jtpcie0 jtacc0 dri/renderD128] JX300}
std::string plain(const Device& d);
std::string plain(const std::vector<Device>& list);

}  // namespace jtml::detail
