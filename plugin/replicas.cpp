/*
 * Builds and parses replica IDs of the form "<device>::<k>", turns a container's replica request
 * into a request for each device once, and picks preferred replicas so that a request spreads over
 * devices. deviceRequest and preferredReplicas both map a replica back to its device through
 * deviceOfReplica; an ID it rejects is refused by the first and put last by the second.
 * preferredReplicas counts the replicas taken from each device and keeps an ordered set of
 * devices, re-ranked after every pick.
 */
#include "plugin/replicas.hpp"

#include <charconv>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "plugin/allocate.hpp"

namespace plugin {
namespace {

constexpr std::string_view kSeparator = "::";

}  // namespace

// replicaId("gpu0", 2) gives "gpu0::2"; deviceOfReplica reverses it while k is below the replica
// count.
std::string replicaId(std::string_view id, int k) {
  return std::string(id) + std::string(kSeparator) + std::to_string(k);
}

std::optional<std::string> deviceOfReplica(std::string_view id, int replicas) {
  // The last separator is used, so a device ID that itself holds "::" still maps back: "a::b::1"
  // gives "a::b". A separator at 0 would leave an empty device ID.
  size_t at = id.rfind(kSeparator);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view k = id.substr(at + kSeparator.size());
  // A leading zero is refused so each replica has one spelling: "d::01" gives none, "d::0" gives
  // "d".
  if (k.empty() || (k.size() > 1 && k[0] == '0')) return std::nullopt;
  int n = -1;
  auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), n);
  // The end check refuses a suffix with trailing characters ("1x"), and an out-of-range number
  // comes back as an error code. n must be below replicas: with 4 replicas "d::4" gives none.
  if (ec != std::errc() || end != k.data() + k.size() || n < 0 || n >= replicas)
    return std::nullopt;
  return std::string(id.substr(0, at));
}

grpc::Status deviceRequest(const Options& options, const v1beta1::ContainerAllocateRequest& req,
                           v1beta1::ContainerAllocateRequest& devices) {
  // On a NOT_FOUND refusal, devices keeps the devices mapped before the bad ID.
  devices.Clear();
  if (options.failRequestsGreaterThanOne && req.devices_ids_size() > 1) {
    std::string ids;
    for (int i = 0; i < req.devices_ids_size() && i < 4; ++i)
      ids += (ids.empty() ? "" : ", ") + brief(req.devices_ids(i));
    if (req.devices_ids_size() > 4) ids += ", …";
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "Allocate: the container asks for " + std::to_string(req.devices_ids_size()) +
                " replicas (" + ids +
                "), and with --fail-requests-greater-than-one a container gets one: ask for 1 " +
                advertisedName(options) + " (replicas share one device, they add no capacity)"};
  }
  std::unordered_set<std::string> seen;
  for (const std::string& id : req.devices_ids()) {
    std::optional<std::string> device = deviceOfReplica(id, options.replicas);
    if (!device)
      return {grpc::StatusCode::NOT_FOUND,
              "Allocate: device ID \"" + brief(id) + "\" is no replica ID of " +
                  advertisedName(options) +
                  " (<device ID>::0 to ::" + std::to_string(options.replicas - 1) +
                  "; an ID of another node, or --replicas " + "changed since it was allocated)"};
    // "d::0" and "d::3" in one request give "d" once, at the place of its first replica.
    if (seen.insert(*device).second) devices.add_devices_ids(*device);
  }
  return grpc::Status::OK;
}

std::optional<std::vector<std::string>> preferredReplicas(
    const std::vector<PluginDevice>& devices, int replicas,
    const std::vector<std::string>& available, const std::vector<std::string>& mustInclude,
    size_t size, const std::function<bool()>& cancelled) {
  std::unordered_map<std::string, size_t> order;  // device ID -> its place in the list
  for (size_t i = 0; i < devices.size(); ++i) order.emplace(devices[i].id, i);
  // Each known device's available replicas, in the request's order; the rest go last.
  struct Device {
    std::vector<const std::string*> free;
    size_t next = 0;   // the first of `free` not yet taken
    size_t taken = 0;  // replicas of it chosen so far
  };
  std::unordered_map<size_t, Device> byPlace;
  auto placeOf = [&](const std::string& id) -> std::optional<size_t> {
    std::optional<std::string> d = deviceOfReplica(id, replicas);
    auto it = d ? order.find(*d) : order.end();
    if (it == order.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> chosen;
  std::unordered_set<std::string_view> taken;
  for (const std::string& id : mustInclude) {
    // Must-include IDs come first, dropping duplicates and any past size; each counts against its
    // device so later picks lean away from it. An ID of no known device is still chosen but counts
    // against none.
    if (chosen.size() >= size || !taken.insert(id).second) continue;
    chosen.push_back(id);
    if (std::optional<size_t> place = placeOf(id)) ++byPlace[*place].taken;
  }
  std::vector<const std::string*> unknown;
  for (const std::string& id : available) {
    if (taken.count(id)) continue;
    if (std::optional<size_t> place = placeOf(id))
      byPlace[*place].free.push_back(&id);
    else
      unknown.push_back(&id);
  }
  // Lower first: fewer replicas taken, more still free, earlier in the list.
  using Rank = std::tuple<size_t, long, size_t>;
  auto rank = [&](size_t place) {
    const Device& d = byPlace[place];
    // Example: a device at place 2 with 1 replica taken and 3 still free gives {1, -3, 2}. The
    // negation sorts more free replicas first; place is unique, so no two devices share an entry
    // in the set.
    return Rank{d.taken, -static_cast<long>(d.free.size() - d.next), place};
  };
  std::set<Rank> queue;
  for (auto& [place, d] : byPlace)
    if (!d.free.empty()) queue.insert(rank(place));
  // Each round takes the lowest-ranked device's next free replica and puts the device back with
  // its new rank until its list runs out. Devices A (place 0, 2 free) and B (place 1, 3 free),
  // size 3: B {0,-3} before A {0,-2}; then A {0,-2} before B {1,-2}; then B {1,-2} before A
  // {1,-1}, giving B, A, B. Cancellation is polled on round 0 and every 256th round.
  for (size_t round = 0; chosen.size() < size && !queue.empty(); ++round) {
    if (round % 256 == 0 && cancelled && cancelled()) return std::nullopt;
    size_t place = std::get<2>(*queue.begin());
    queue.erase(queue.begin());
    Device& d = byPlace[place];
    const std::string& id = *d.free[d.next++];
    // A duplicate in available fails the insert; next still advances past it.
    if (taken.insert(id).second) {
      chosen.push_back(id);
      ++d.taken;
    }
    if (d.next < d.free.size()) queue.insert(rank(place));
  }
  // IDs of no known device fill only the room left, in the request's order, each once.
  for (const std::string* id : unknown)
    if (chosen.size() < size && taken.insert(*id).second) chosen.push_back(*id);
  return chosen;
}

}  // namespace plugin
