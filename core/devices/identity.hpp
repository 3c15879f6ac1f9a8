// Stable device IDs: names that keep meaning the same physical card or die when the library lists
// the cards in another order or a card leaves the list. A card's ID is its PCI bus id as the
// library gives it ("0000:3b:00.0"), or "card<the library's card number>" where the library gives
// none; a die's ID is its card's ID, "-die" and the library's die number ("0000:3b:00.0-die1"),
// or the die's slot on a card whose die numbers repeat. A position ("1", "1.0") is what a person
// types and what an ID resolves to on this host now.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/devicemap.hpp"

namespace jcr {

// The stable IDs of an inventory: each position's ID, and each ID's position. An ID that two
// positions would share (two cards reporting one bus id) names neither: it is kept in
// `ambiguous` with the positions, so that it is refused rather than resolved to one of them.
struct StableIds {
  std::map<std::string, std::string> idOf;                    // position -> ID
  std::map<std::string, std::string> positionOf;              // ID -> position
  std::map<std::string, std::vector<std::string>> ambiguous;  // ID -> its positions
};
StableIds stableIds(const Inventory& inventory);

// Whether an identifier has the form of a stable ID rather than of a position: a PCI bus id
// (hexadecimal digits, ':' and '.', with a ':') or "card<digits>", either followed by
// "-die<digits>".
bool looksStable(std::string_view id);

// The position that an identifier names on this host now: a position of the map as it is, else
// the position of a stable ID. "device not found" for a position the map lacks, and
// "device not found: <ID> ..." for a stable ID that no card or die of the host has now.
Result<std::string> resolve(const Inventory& inventory, const StableIds& ids, std::string_view id);

}  // namespace jcr
