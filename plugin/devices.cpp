#include "plugin/devices.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/devices/identity.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/host/session.hpp"
#include "plugin/topology.hpp"

namespace plugin {
namespace {

// What one look found at a node: its mark, or why it is no device node. A look asks once per path:
// the control node and a card's own nodes belong to each of its dies.
using Looked = std::unordered_map<std::string, std::pair<NodeMark, std::string>>;

// Marks the control node (it belongs to every device) and the nodes; returns the first that is
// missing from /dev or is no device node, with the reason; empty when all are there.
std::string markNodes(const std::vector<std::string>& nodes, std::vector<NodeMark>& marks,
                      Looked& looked) {
  std::vector<std::string> all{std::string(jcr::kControlNode).substr(5)};
  all.insert(all.end(), nodes.begin(), nodes.end());
  for (const std::string& node : all) {
    std::string path = "/dev/" + node;
    auto [it, fresh] = looked.try_emplace(path);
    auto& [mark, problem] = it->second;
    if (fresh) {
      jcr::Result<oci::LinuxDevice> d = jcr::deviceFromPath(path);
      if (d)
        mark = {path, d->type.str(), d->major, d->minor};
      else
        problem = path + ": " + d.error().message();
    }
    if (!problem.empty()) return problem;
    marks.push_back(mark);
  }
  return "";
}

std::string describe(const NodeMark& m) {
  return m.type + " " + std::to_string(m.major) + ":" + std::to_string(m.minor);
}

}  // namespace

jcr::Result<std::vector<InventoryEntry>> readInventory() {
  jcr::Result<jcr::Inventory> read = jcr::session::inventory();
  if (!read) return read.error();
  std::vector<InventoryEntry> entries;
  for (auto& [key, device] : read->map) {
    size_t card = std::stoul(std::string(jcr::cardKey(key)));
    if (card >= read->busIds.size())
      return jcr::Error::text("inventory: the library's device map names card " + key +
                              ", but its card list has " + std::to_string(read->busIds.size()) +
                              " cards");
    entries.push_back({key, std::move(device), read->busIds[card]});
  }
  return entries;
}

jcr::Inventory hostInventory(const std::vector<InventoryEntry>& inventory) {
  jcr::Inventory host;
  for (const InventoryEntry& e : inventory) {
    host.map[e.key] = e.device;
    size_t card = std::stoul(std::string(jcr::cardKey(e.key)));
    if (host.busIds.size() <= card) host.busIds.resize(card + 1);
    host.busIds[card] = e.busId;
  }
  return host;
}

std::vector<PluginDevice> buildDevices(const std::vector<InventoryEntry>& inventory,
                                       Resource resource, const std::string& sysfsRoot) {
  const jcr::StableIds ids = jcr::stableIds(hostInventory(inventory));
  // The kubelet's ID of a device: its stable ID; for one that two devices would share, that ID
  // and the position, and the answers name the position (the shim refuses the shared ID).
  auto idOf = [&ids](const std::string& key) -> std::pair<std::string, std::string> {
    if (auto it = ids.idOf.find(key); it != ids.idOf.end()) return {it->second, it->second};
    for (const auto& [id, at] : ids.ambiguous)
      if (std::find(at.begin(), at.end(), key) != at.end()) return {id + "@" + key, key};
    return {key, key};
  };
  std::vector<PluginDevice> devices;
  Looked looked;
  std::unordered_map<std::string, std::optional<int64_t>> numaOf;
  for (const InventoryEntry& e : inventory) {
    bool die = jcr::isDieKey(e.key);
    if (die != (resource == Resource::die)) continue;
    PluginDevice d;
    std::tie(d.id, d.answer) = idOf(e.key);
    d.card = idOf(std::string(jcr::cardKey(e.key))).first;
    d.position = e.key;
    auto [numa, fresh] = numaOf.try_emplace(e.busId);  // one read per card, not per die
    if (fresh) numa->second = numaNode(sysfsRoot, e.busId);
    d.numa = numa->second;
    d.nodes = e.device.Paths;
    d.problem = markNodes(d.nodes, d.marks, looked);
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
