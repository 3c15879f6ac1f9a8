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
// Plain form of a die list: each record's field values in braces, in list brackets.
std::string plain(const std::vector<Device>& list);

}  // namespace jtml::detail
