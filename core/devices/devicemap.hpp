// The device map: every card (and, when asked, every die) of the host under its identifier.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/jtml/jtml.hpp"

namespace jcr {

// Keys: a card's position in the library's card list ("0", "1", ...) and, for dies, that
// position, a point and the die's position in the card's die list ("0.1"). Positions, not
// the library's card or die numbers.
using DeviceMap = std::map<std::string, jtml::Device>;

// A die's identifier holds a point; a card's does not.
inline bool isDieKey(std::string_view key) {
  return key.find('.') != std::string_view::npos;
}
// The card identifier of a card's or a die's identifier ("1" of "1.0").
inline std::string_view cardKey(std::string_view key) {
  return key.substr(0, key.find('.'));
}
// The die's slot of a die identifier ("0" of "1.0"); empty for a card.
inline std::string_view dieSlot(std::string_view key) {
  size_t dot = key.find('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
}

// The first card's type decides the family of the whole host: a JT24 card makes a JT24 host,
// any other type a JX300 one.
inline bool isJT24Host(std::string_view firstCardType) {
  return firstCardType == "JT24";
}

// Starts the management library, builds the map and shuts the library down again.
// scope false: card identifiers only; true: card and die identifiers.
// The shut-down runs exactly once on every way out after a successful Init.
Result<DeviceMap> getDeviceMap(bool scope);

// The host's cards and dies from one library session: the device map with card and die
// identifiers, and busIds[c], the bus id the library gives for the card at position c (empty when
// it gives none).
struct Inventory {
  DeviceMap map;
  std::vector<std::string> busIds;
};

// getDeviceMap(true) and the bus ids of its cards, from the one card list of one library session.
Result<Inventory> getInventory();

// The map of a card list that GetDeviceInfoList gave in the library session still open (the
// builders ask the library for handles): what getDeviceMap builds between Init and Shutdown.
Result<DeviceMap> buildDeviceMap(const std::vector<jtml::jtmlJX300CardInfo>& cards, bool scope);

}  // namespace jcr
