#include "plugin/devices.hpp"

#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/host/session.hpp"
#include "plugin/topology.hpp"

namespace plugin {
namespace {

// The first node of the list that is missing from /dev or is no device node, with the
// reason; empty when all are there. The control node belongs to every device.
std::string missingNode(const std::vector<std::string>& nodes) {
  std::vector<std::string> all{std::string(jcr::kControlNode).substr(5)};
  all.insert(all.end(), nodes.begin(), nodes.end());
  for (const std::string& node : all) {
    jcr::Result<oci::LinuxDevice> d = jcr::deviceFromPath("/dev/" + node);
    if (!d) return "/dev/" + node + ": " + d.error().message();
  }
  return "";
}

}  // namespace

jcr::Result<std::vector<InventoryEntry>> readInventory() {
  jcr::Result<std::vector<std::string>> busIds = jcr::session::busIds();
  if (!busIds) return busIds.error();
  jcr::Result<jcr::DeviceMap> map = jcr::session::deviceMap(true);
  if (!map) return map.error();
  std::vector<InventoryEntry> entries;
  for (auto& [key, device] : *map) {
    size_t card = std::stoul(key.substr(0, key.find('.')));
    if (card >= busIds->size())
      return jcr::Error::text("inventory: the card list changed while it was read (card " + key +
                              "); it is read again at the next look");
    entries.push_back({key, std::move(device), (*busIds)[card]});
  }
  return entries;
}

std::string stableId(const InventoryEntry& entry, bool die) {
  std::string card =
      entry.busId.empty() ? "card" + std::to_string(entry.device.DeviceID) : entry.busId;
  return die ? card + "-die" + std::to_string(entry.device.DieID) : card;
}

std::vector<PluginDevice> buildDevices(const std::vector<InventoryEntry>& inventory,
                                       Resource resource, const std::string& sysfsRoot) {
  std::vector<PluginDevice> devices;
  for (const InventoryEntry& e : inventory) {
    bool die = e.key.find('.') != std::string::npos;
    if (die != (resource == Resource::die)) continue;
    PluginDevice d;
    d.id = stableId(e, die);
    d.position = e.key;
    d.card = stableId(e, false);
    d.numa = numaNode(sysfsRoot, e.busId);
    d.nodes = e.device.Paths;
    d.problem = missingNode(d.nodes);
    d.healthy = d.problem.empty();
    devices.push_back(std::move(d));
  }
  return devices;
}

const PluginDevice* findDevice(const std::vector<PluginDevice>& devices, const std::string& id) {
  for (const PluginDevice& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace plugin
