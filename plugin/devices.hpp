// The plugin's device list: the host's cards or dies under IDs that keep their meaning, each with
// today's position, its NUMA node and its health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/devicemap.hpp"
#include "plugin/options.hpp"

namespace plugin {

// One card or die of the device map with its card's PCI bus id, which names the same physical
// card however the library numbers or orders the cards.
struct InventoryEntry {
  std::string key;      // the device map's identifier: "0" for a card, "0.1" for a die
  jtml::Device device;  // the device map's record (its Paths decide the nodes)
  std::string busId;    // may be empty when the library gives none
};

// The host's cards and dies now: the core's device map and the bus ids, read together in one
// library session (a child process).
jcr::Result<std::vector<InventoryEntry>> readInventory();

// The inventory as the core's device map and bus ids.
jcr::Inventory hostInventory(const std::vector<InventoryEntry>& inventory);

// A device node as a check found it: its path and what lstat gave.
struct NodeMark {
  std::string path;  // "/dev/<name>"
  std::string type;  // "c", "b" or "p"
  int64_t major = 0;
  int64_t minor = 0;
  bool operator==(const NodeMark&) const = default;
};

// Looks at the node again (one lstat): empty when it is still the node marked, else what
// changed ("/dev/jtacc0: No such file or directory", or its type and numbers then and now).
std::string nodeChange(const NodeMark& mark);

struct PluginDevice {
  // The kubelet's ID: the stable ID of core/devices/identity.hpp ("<bus id>" or "card<number>",
  // and for a die "-die<number>"); for an ID that the library's answers make two devices share,
  // that ID, "@" and the position.
  std::string id;
  // What the answers name the device by, which the shim resolves at the create: the stable ID,
  // or the position where the device has no ID of its own.
  std::string answer;
  std::string position;         // today's identifier for JENTOR_VISIBLE_DEVICES: "1" or "1.0"
  std::string card;             // the stable ID of the device's card (a card's own ID for a card)
  std::optional<int64_t> numa;  // the card's NUMA node, when the host reports one
  std::vector<std::string> nodes;  // node names relative to /dev, from the device map
  std::vector<NodeMark> marks;     // the control node and every node, as the check found them
  bool healthy = true;
  std::string problem;       // why the device is unhealthy
  bool libraryDown = false;  // Unhealthy because the library fails: Allocate says UNAVAILABLE

  bool operator==(const PluginDevice&) const = default;
};

// The devices of one resource from an inventory, each Unhealthy when one of its nodes (or the
// control node) is missing from /dev or no device node, with its NUMA node from sysfsRoot.
std::vector<PluginDevice> buildDevices(const std::vector<InventoryEntry>& inventory,
                                       Resource resource, const std::string& sysfsRoot);

// Whether the device is listed only because the library reported it before.
bool vanished(const PluginDevice& d);

// The device with this ID, or null.
const PluginDevice* findDevice(const std::vector<PluginDevice>& devices, const std::string& id);

}  // namespace plugin
