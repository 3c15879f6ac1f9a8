#include "plugin/devices.hpp"

#include <set>
#include <utility>

#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/host/session.hpp"
#include "plugin/topology.hpp"

namespace plugin {
namespace {

// Marks the control node (it belongs to every device) and the nodes; returns the first that is
// missing from /dev or is no device node, with the reason; empty when all are there.
std::string markNodes(const std::vector<std::string>& nodes, std::vector<NodeMark>& marks) {
  std::vector<std::string> all{std::string(jcr::kControlNode).substr(5)};
  all.insert(all.end(), nodes.begin(), nodes.end());
  for (const std::string& node : all) {
    std::string path = "/dev/" + node;
    jcr::Result<oci::LinuxDevice> d = jcr::deviceFromPath(path);
    if (!d) return path + ": " + d.error().message();
    marks.push_back({std::move(path), d->type.str(), d->major, d->minor});
  }
  return "";
}

std::string describe(const NodeMark& m) {
  return m.type + " " + std::to_string(m.major) + ":" + std::to_string(m.minor);
}

// The stable ID of the entry's card: its bus id, or "card<library number>" without one.
std::string cardId(const InventoryEntry& entry) {
  return entry.busId.empty() ? "card" + std::to_string(entry.device.DeviceID) : entry.busId;
}

}  // namespace

jcr::Result<std::vector<InventoryEntry>> readInventory() {
  jcr::Result<jcr::session::Inventory> read = jcr::session::inventory();
  if (!read) return read.error();
  std::vector<InventoryEntry> entries;
  for (auto& [key, device] : read->map) {
    size_t card = std::stoul(key.substr(0, key.find('.')));
    if (card >= read->busIds.size())
      return jcr::Error::text("inventory: the library's device map names card " + key +
                              ", but its card list has " + std::to_string(read->busIds.size()) +
                              " cards");
    entries.push_back({key, std::move(device), read->busIds[card]});
  }
  return entries;
}

std::vector<PluginDevice> buildDevices(const std::vector<InventoryEntry>& inventory,
                                       Resource resource, const std::string& sysfsRoot) {
  // The cards on which the library gives two dies the same number: their dies are named by
  // their slot (the index in "card.index") instead, which tells them apart.
  std::set<std::string> repeating;
  std::set<std::pair<std::string, int>> numbers;
  for (const InventoryEntry& e : inventory) {
    size_t dot = e.key.find('.');
    if (dot == std::string::npos) continue;
    std::string card = e.key.substr(0, dot);
    if (!numbers.emplace(card, e.device.DieID).second) repeating.insert(card);
  }
  std::vector<PluginDevice> devices;
  for (const InventoryEntry& e : inventory) {
    size_t dot = e.key.find('.');
    bool die = dot != std::string::npos;
    if (die != (resource == Resource::die)) continue;
    PluginDevice d;
    d.card = cardId(e);
    d.id = d.card;
    if (die)
      d.id += "-die" + (repeating.count(e.key.substr(0, dot)) ? e.key.substr(dot + 1)
                                                              : std::to_string(e.device.DieID));
    d.position = e.key;
    d.numa = numaNode(sysfsRoot, e.busId);
    d.nodes = e.device.Paths;
    d.problem = markNodes(d.nodes, d.marks);
    d.healthy = d.problem.empty();
    devices.push_back(std::move(d));
  }
  return devices;
}

std::string nodeChange(const NodeMark& mark) {
  jcr::Result<oci::LinuxDevice> d = jcr::deviceFromPath(mark.path);
  if (!d) return mark.path + ": " + d.error().message();
  NodeMark now{mark.path, d->type.str(), d->major, d->minor};
  if (now == mark) return "";
  return mark.path + ": now " + describe(now) + ", " + describe(mark) + " at the last check";
}

bool vanished(const PluginDevice& d) {
  return d.position == "-";
}

const PluginDevice* findDevice(const std::vector<PluginDevice>& devices, const std::string& id) {
  for (const PluginDevice& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace plugin
