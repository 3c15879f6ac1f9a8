#include "plugin/allocate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "core/base/eventlog.hpp"
#include "core/devices/inject.hpp"
#include "core/host/cdi.hpp"
#include "plugin/replicas.hpp"

namespace plugin {
namespace {

// The requested devices, in the device list's order, each once.
grpc::Status resolve(const std::vector<PluginDevice>& devices, const std::string& libraryProblem,
                     const v1beta1::ContainerAllocateRequest& req, const Options& options,
                     std::vector<const PluginDevice*>& chosen) {
  if (req.devices_ids().empty())
    return {grpc::StatusCode::INVALID_ARGUMENT, "Allocate: the container request names no device"};
  std::unordered_set<std::string_view> wanted;
  for (const std::string& id : req.devices_ids()) {
    const PluginDevice* d = findDevice(devices, id);
    if (!d && !libraryProblem.empty())
      return {grpc::StatusCode::UNAVAILABLE,
              "Allocate: device ID \"" + brief(id) +
                  "\" cannot be looked up: the management library fails (" + libraryProblem +
                  "); retry once it answers again"};
    if (!d || vanished(*d))
      return {grpc::StatusCode::NOT_FOUND,
              "Allocate: device ID \"" + brief(id) + "\" is no " + advertisedName(options) +
                  " device of this node now (removed card, or an ID of another node)"};
    if (!d->healthy)
      return {
          d->libraryDown ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::FAILED_PRECONDITION,
          "Allocate: device " + id + " (position " + d->position + ") is Unhealthy: " + d->problem};
    wanted.insert(d->id);
  }
  for (const PluginDevice& d : devices)
    if (wanted.count(d.id)) chosen.push_back(&d);
  return grpc::Status::OK;
}

// The CDI device name the cdi answer gives a device: its ID, or its position where the ID is no
// CDI device name (a bus id the library gives oddly).
const std::string& cdiAnswerName(const PluginDevice& d) {
  return jcr::cdi::validDeviceName(d.answer) ? d.answer : d.position;
}

// Whether the answer names the device by its position, which a card taken out before it changes.
// IDs keep their meaning (the shim and the CDI spec resolve them at the create), and the
// device-specs answer names the nodes themselves.
bool namesPosition(const Options& options, const PluginDevice& d) {
  switch (options.strategy) {
    case Strategy::deviceSpecs:
      return false;
    case Strategy::cdi:
      return cdiAnswerName(d) == d.position;
    case Strategy::env:
    case Strategy::volumeMounts:
      return d.answer == d.position;
  }
  return true;
}

// The library's number of the device's card: 3 for "3" and "3.1"; none for a vanished device.
std::optional<size_t> cardNumber(const PluginDevice& d) {
  if (vanished(d)) return std::nullopt;
  std::string_view card = jcr::cardKey(d.position);
  size_t n = 0;
  auto [end, ec] = std::from_chars(card.data(), card.data() + card.size(), n);
  if (ec != std::errc() || end != card.data() + card.size()) return std::nullopt;
  return n;
}

// Looks at the nodes again. Every node of the chosen devices must be the one the last check
// found, so that an answer never names a node that has gone or changed. An answer that names a
// position also needs every card numbered before it still there (a card taken out renumbers the
// cards after it); a card taken out loses all its nodes, so one node of each such card tells it,
// the first it had at the last check.
grpc::Status revalidate(const Options& options, const std::vector<PluginDevice>& devices,
                        const std::vector<const PluginDevice*>& chosen, bool& stale) {
  std::unordered_set<std::string_view> seen;
  std::optional<size_t> below;  // the cards numbered below this one must still be there
  for (const PluginDevice* d : chosen) {
    for (const NodeMark& m : d->marks) {
      if (!seen.insert(m.path).second) continue;
      if (std::string change = nodeChange(m); !change.empty()) {
        stale = true;
        return {grpc::StatusCode::FAILED_PRECONDITION, "Allocate: device " + d->id + " (position " +
                                                           d->position +
                                                           ") is Unhealthy: " + change};
      }
    }
    if (std::optional<size_t> card = cardNumber(*d); card && namesPosition(options, *d))
      below = std::max(below.value_or(0), *card);
  }
  if (!below || *below == 0) return grpc::Status::OK;
  std::vector<bool> looked(*below, false);
  for (const PluginDevice& d : devices) {
    std::optional<size_t> card = cardNumber(d);
    if (!card || *card >= *below || looked[*card] || d.marks.size() < 2) continue;
    looked[*card] = true;
    const NodeMark& m = d.marks[1];  // marks[0] is the control node, looked at above
    if (!seen.insert(m.path).second) continue;
    std::string change = nodeChange(m);
    if (change.empty()) continue;
    stale = true;
    const PluginDevice* moved = *std::find_if(chosen.begin(), chosen.end(), [&](const auto* c) {
      return namesPosition(options, *c) && cardNumber(*c) > card;
    });
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "Allocate: device " + moved->id + " (position " + moved->position +
                ") may have moved: the device at position " + d.position +
                " changed since the last check (" + change +
                "); the device list is read again, retry"};
  }
  return grpc::Status::OK;
}

std::string join(const std::vector<const PluginDevice*>& chosen) {
  std::string s;
  for (const PluginDevice* d : chosen) s += (s.empty() ? "" : ",") + d->answer;
  return s;
}

// env: JENTOR_VISIBLE_DEVICES=<IDs>, which the shim's create resolves and turns into the nodes.
void envAnswer(const std::vector<const PluginDevice*>& chosen,
               v1beta1::ContainerAllocateResponse* resp) {
  (*resp->mutable_envs())[std::string(jcr::kVisibleDevicesName)] = join(chosen);
}

// cdi: the CDI device names of the IDs, resolved by the engine in the written spec; a device whose
// ID is no CDI device name (a bus id the library gives oddly) is there by its position only.
void cdiAnswer(const std::vector<const PluginDevice*>& chosen,
               v1beta1::ContainerAllocateResponse* resp) {
  for (const PluginDevice* d : chosen)
    resp->add_cdi_devices()->set_name(cdiName(cdiAnswerName(*d)));
}

// device-specs: the nodes the shim's create adds for the same value, in its order (the control
// node, then each device's nodes, each once), with their cgroup access.
void deviceSpecsAnswer(const std::vector<const PluginDevice*>& chosen,
                       v1beta1::ContainerAllocateResponse* resp) {
  std::unordered_set<std::string_view> added;
  for (const PluginDevice* d : chosen)
    for (const NodeMark& m : d->marks) {
      if (!added.insert(m.path).second) continue;
      v1beta1::DeviceSpec* spec = resp->add_devices();
      spec->set_container_path(m.path);
      spec->set_host_path(m.path);
      spec->set_permissions("rwm");
    }
}

}  // namespace

std::string brief(std::string_view id) {
  constexpr size_t kKept = 64;
  if (id.size() <= kKept) return std::string(id);
  size_t cut = kKept;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8
  return std::string(id.substr(0, cut)) + "…(" + std::to_string(id.size()) + " bytes)";
}

std::string cdiName(const std::string& id) {
  return std::string(jcr::cdi::kKind) + "=" + id;
}

void volumeMountsAnswer(const std::vector<std::string>& ids,
                        v1beta1::ContainerAllocateResponse* resp) {
  for (const std::string& p : ids) {
    v1beta1::Mount* m = resp->add_mounts();
    m->set_container_path(std::string(jcr::kDeviceListMountDir) + p);
    m->set_host_path("/dev/null");
    m->set_read_only(true);
  }
}

grpc::Status allocateContainer(const Options& options, const std::vector<PluginDevice>& devices,
                               const std::string& libraryProblem,
                               const v1beta1::ContainerAllocateRequest& req,
                               v1beta1::ContainerAllocateResponse* resp, bool& stale) {
  std::vector<const PluginDevice*> chosen;
  if (options.replicas > 1) {
    v1beta1::ContainerAllocateRequest shared;
    if (grpc::Status s = deviceRequest(options, req, shared); !s.ok()) return s;
    if (grpc::Status s = resolve(devices, libraryProblem, shared, options, chosen); !s.ok())
      return s;
  } else if (grpc::Status s = resolve(devices, libraryProblem, req, options, chosen); !s.ok()) {
    return s;
  }
  if (grpc::Status s = revalidate(options, devices, chosen, stale); !s.ok()) return s;
  switch (options.strategy) {
    case Strategy::env:
      envAnswer(chosen, resp);
      break;
    case Strategy::cdi:
      cdiAnswer(chosen, resp);
      break;
    case Strategy::deviceSpecs:
      deviceSpecsAnswer(chosen, resp);
      break;
    case Strategy::volumeMounts: {
      std::vector<std::string> ids;
      for (const PluginDevice* d : chosen) ids.push_back(d->answer);
      volumeMountsAnswer(ids, resp);
      break;
    }
  }
  return grpc::Status::OK;
}

}  // namespace plugin
