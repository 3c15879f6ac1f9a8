// The DRA names of the host's cards and dies: DNS labels made from the stable IDs of
// core/devices/identity.hpp, so that a device keeps its name across restarts and card changes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/devices/devicemap.hpp"

namespace dra {

// The device name of a stable ID: "card-" and the ID in lower case with ':' and '.' as '-', a
// die's "-die<i>" as "-die-<i>" ("0000:3b:00.0-die1" -> "card-0000-3b-00-0-die-1", "card7" ->
// "card-7"). Empty when the result is no DNS label of at most 63 characters.
std::string deviceName(std::string_view stableId);

// Every card and die of the host under its device name, with its stable ID. Devices without a
// stable ID of their own (core/devices/identity.hpp), or whose name another device's ID gives
// too, are left out: a name never stands for two devices.
struct NamedDevice {
  std::string stableId;  // "0000:3b:00.0-die1"
  std::string position;  // today's identifier, "0.1"
  bool die = false;
  std::string card;  // the device name of its card (its own for a card)
};
std::map<std::string, NamedDevice> namedDevices(const jcr::Inventory& inventory);

// Whether two named devices share a card's hardware: the same device, or a card and one of its
// dies. Two dies of one card do not.
bool overlap(const NamedDevice& a, const NamedDevice& b);

}  // namespace dra
