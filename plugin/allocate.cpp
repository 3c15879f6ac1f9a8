#include "plugin/allocate.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/devices/inject.hpp"
#include "core/host/cdi.hpp"
#include "core/host/session.hpp"
#include "plugin/log.hpp"

namespace plugin {
namespace {

// The positions of the requested IDs, in the device list's order, each once.
grpc::Status resolve(const std::vector<PluginDevice>& devices,
                     const v1beta1::ContainerAllocateRequest& req, const Options& options,
                     std::vector<std::string>& positions) {
  if (req.devices_ids().empty())
    return {grpc::StatusCode::INVALID_ARGUMENT, "Allocate: the container request names no device"};
  for (const std::string& id : req.devices_ids()) {
    const PluginDevice* d = findDevice(devices, id);
    if (!d)
      return {grpc::StatusCode::NOT_FOUND,
              "Allocate: device ID \"" + id + "\" is no " + resourceName(options.resource) +
                  " device of this node now (removed card, or an ID of another node)"};
    if (!d->healthy)
      return {
          grpc::StatusCode::FAILED_PRECONDITION,
          "Allocate: device " + id + " (position " + d->position + ") is Unhealthy: " + d->problem};
  }
  for (const PluginDevice& d : devices) {
    if (std::find(req.devices_ids().begin(), req.devices_ids().end(), d.id) !=
        req.devices_ids().end())
      positions.push_back(d.position);
  }
  return grpc::Status::OK;
}

std::string join(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : ",") + i;
  return s;
}

}  // namespace

std::string cdiName(const std::string& position) {
  return std::string(jcr::cdi::kKind) + "=" + position;
}

void volumeMountsAnswer(const std::vector<std::string>& positions,
                        v1beta1::ContainerAllocateResponse* resp) {
  for (const std::string& p : positions) {
    v1beta1::Mount* m = resp->add_mounts();
    m->set_container_path(std::string(jcr::kDeviceListMountDir) + p);
    m->set_host_path("/dev/null");
    m->set_read_only(true);
  }
}

void writeCdiSpec(const Options& options) {
  const std::string& path = options.cdiSpec;
  jcr::Result<jcr::cdi::Format> format = jcr::cdi::fileFormat(path);
  jcr::Result<std::vector<jcr::cdi::Omission>> omitted =
      format ? jcr::cdi::writeSpec(path, *format) : format.error();
  if (!omitted) {
    logLine("CDI spec not written to " + path + ": " + omitted.error().message());
    return;
  }
  logLine("CDI spec written to " + path);
  for (const jcr::cdi::Omission& o : *omitted) logLine("CDI spec " + jcr::cdi::describe(o));
}

grpc::Status allocateContainer(const Options& options, const v1beta1::ContainerAllocateRequest& req,
                               v1beta1::ContainerAllocateResponse* resp) {
  jcr::Result<std::vector<InventoryEntry>> inventory = readInventory();
  if (!inventory)
    return {grpc::StatusCode::UNAVAILABLE,
            "Allocate: the management library fails: " + inventory.error().message()};
  std::vector<PluginDevice> devices = buildDevices(*inventory, options.resource, options.sysfsRoot);
  std::vector<std::string> positions;
  if (grpc::Status s = resolve(devices, req, options, positions); !s.ok()) return s;
  switch (options.strategy) {
    case Strategy::env:
      (*resp->mutable_envs())[std::string(jcr::kVisibleDevicesName)] = join(positions);
      break;
    case Strategy::cdi:
      for (const std::string& p : positions) resp->add_cdi_devices()->set_name(cdiName(p));
      break;
    case Strategy::deviceSpecs: {
      // What the shim's create adds for the same value: the nodes and their cgroup access.
      jcr::Result<jcr::session::Injection> added = jcr::session::addDevice(join(positions));
      if (!added)
        return {grpc::StatusCode::UNAVAILABLE, "Allocate: reading the nodes of " + join(positions) +
                                                   ": " + added.error().message()};
      for (const jcr::DeviceNode& n : added->nodes) {
        v1beta1::DeviceSpec* spec = resp->add_devices();
        spec->set_container_path(n.device.path.str());
        spec->set_host_path(n.device.path.str());
        spec->set_permissions(n.rule.access.str());
      }
      break;
    }
    case Strategy::volumeMounts:
      volumeMountsAnswer(positions, resp);
      break;
  }
  return grpc::Status::OK;
}

std::vector<std::string> preferredAllocation(const std::vector<PluginDevice>& devices,
                                             const std::vector<std::string>& available,
                                             const std::vector<std::string>& mustInclude,
                                             size_t size) {
  std::vector<std::string> chosen;
  auto taken = [&](const std::string& id) {
    return std::find(chosen.begin(), chosen.end(), id) != chosen.end();
  };
  for (const std::string& id : mustInclude)
    if (chosen.size() < size && !taken(id)) chosen.push_back(id);
  // Available devices per card: a card with more of them keeps a request's dies together.
  std::map<std::string, int> perCard;
  for (const std::string& id : available)
    if (const PluginDevice* d = findDevice(devices, id)) ++perCard[d->card];
  while (chosen.size() < size) {
    const std::string* best = nullptr;
    std::tuple<int, int, int, size_t> bestRank;
    for (size_t i = 0; i < available.size(); ++i) {
      const std::string& id = available[i];
      if (taken(id)) continue;
      const PluginDevice* d = findDevice(devices, id);
      bool sameCard = false;
      bool sameNuma = false;
      for (const std::string& c : chosen) {
        const PluginDevice* o = findDevice(devices, c);
        if (!d || !o) continue;
        sameCard = sameCard || o->card == d->card;
        sameNuma = sameNuma || (d->numa && o->numa == d->numa);
      }
      // Lower ranks first; unknown IDs have the worst rank.
      std::tuple<int, int, int, size_t> rank{!d ? 2 : !sameCard, !sameNuma,
                                             d ? -perCard[d->card] : 0, i};
      if (!best || rank < bestRank) {
        best = &id;
        bestRank = rank;
      }
    }
    if (!best) break;
    chosen.push_back(*best);
  }
  return chosen;
}

}  // namespace plugin
