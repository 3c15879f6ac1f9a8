// The device map: every card (and, when asked, every die) of the host under its identifier.
#pragma once

#include <map>
#include <string>

#include "jtml.hpp"
#include "result.hpp"

namespace jcr {

// Keys: a card's position in the library's card list ("0", "1", ...) and, for dies, that
// position, a point and the die's position in the card's die list ("0.1"). Positions, not
// the library's card or die numbers.
using DeviceMap = std::map<std::string, jtml::Device>;

// Starts the management library, builds the map and shuts the library down again.
// scope false: card identifiers only; true: card and die identifiers.
// The shut-down runs exactly once on every way out after a successful Init.
Result<DeviceMap> getDeviceMap(bool scope);

}  // namespace jcr
