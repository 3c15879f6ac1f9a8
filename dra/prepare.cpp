/*
 * Prepares and unprepares DRA claims on this node, one call at a time under one mutex. `load` must
 * run first: it makes the data directory and fills `prepared_` from the checkpoint there.
 * `prepare` reads each claim from the API and checks its UID, its allocation and its pool. It then
 * resolves this driver's devices against one host read per call, refuses hardware held by another
 * claim, writes the claim's CDI spec, and only then commits the checkpoint. `prepared_` is
 * replaced only after the checkpoint write succeeds, so memory never runs ahead of disk.
 * `unprepare` removes the spec file first and the record second.
 */
#include "dra/prepare.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "core/base/file.hpp"
#include "core/devices/selection.hpp"
#include "core/host/cdi.hpp"
#include "dra/names.hpp"

namespace dra {
namespace {

std::string claimText(const ClaimRef& ref) {
  return "ResourceClaim " + ref.ns + "/" + ref.name;
}

// The device names joined by ", " in the map's sorted order, or "none" for an empty map, for error
// text.
std::string nameList(const std::map<std::string, NamedDevice>& named) {
  std::string s;
  for (const auto& entry : named) s += (s.empty() ? "" : ", ") + entry.first;
  return s.empty() ? "none" : s;
}

// The prepared claim (another than uid) holding a device that shares hardware with d.
const PreparedClaim* holderOf(const Prepared& prepared, const std::string& uid,
                              const NamedDevice& d, const PreparedDevice** held) {
  // Only other claims are searched, and their admin-access devices never block. The stored device
  // is rebuilt as a NamedDevice with an empty name, because `overlap` is given only the stable ID,
  // die and card. `*held` is set to the device found, so the caller can say which one conflicts.
  for (const auto& [otherUid, other] : prepared) {
    if (otherUid == uid) continue;
    for (const PreparedDevice& o : other.devices) {
      if (o.adminAccess) continue;
      if (overlap(d, NamedDevice{o.stableId, "", o.die, o.card})) {
        *held = &o;
        return &other;
      }
    }
  }
  return nullptr;
}

// A missing file counts as removed, so removing twice, or removing a spec that was never written,
// succeeds.
jcr::Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return jcr::Error::withErrno("remove " + path, errno);
  return {};
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace

// For example, cdi-dir /var/run/cdi, driver jentor.com and UID abc give
// "/var/run/cdi/k8s.jentor.com-claim_abc.json".
std::string claimSpecPath(const Options& options, const std::string& uid) {
  return options.cdiDir + "/k8s." + options.driverName + "-claim_" + uid + ".json";
}

// With no '/', find returns npos and substr keeps the whole string, so "gpu" stays "gpu".
std::string requestName(const std::string& result) {
  return result.substr(0, result.find('/'));
}

Preparer::Preparer(const Options& options, ClaimSource& claims, HostReader host)
    : options_(options), claims_(claims), host_(std::move(host)) {}

// The lock is taken only for the assignment; the directory and the file are read without it, at
// start.
jcr::Status Preparer::load() {
  if (jcr::Status made = jcr::makeDirectories(options_.dataDir()); !made)
    return jcr::Error::text("make the data directory: " + made.error().message());
  jcr::Result<Prepared> read = readCheckpoint(options_.dataDir());
  if (!read) return read.error();
  std::lock_guard lock(m_);
  prepared_ = std::move(*read);
  return {};
}

// Returns a copy, so the caller can read it without holding the lock.
Prepared Preparer::prepared() const {
  std::lock_guard lock(m_);
  return prepared_;
}

// The lock covers the whole call, API reads and host reads included, so an unprepare waits until
// every claim here is done.
std::map<std::string, PrepareAnswer> Preparer::prepare(const std::vector<ClaimRef>& claims) {
  std::lock_guard lock(m_);
  std::map<std::string, PrepareAnswer> answers;
  // Empty until the first claim that has this driver's devices. That first read, and a failed one
  // too, is reused by every later claim in the same call.
  std::optional<jcr::Result<jcr::HostDevices>> host;  // one library session for the whole call
  for (const ClaimRef& ref : claims) {
    // A UID listed twice is answered once, from its first occurrence.
    if (answers.count(ref.uid)) continue;
    PrepareAnswer& answer = answers[ref.uid];
    // Prepared before (a repeated call, or one after a restart) and its CDI spec still there:
    // the same answer without asking anyone.
    if (auto it = prepared_.find(ref.uid);
        it != prepared_.end() && exists(claimSpecPath(options_, ref.uid))) {
      answer.devices = it->second.devices;
      continue;
    }
    // A failed read is not reported here; prepareOne turns it into the claim's error.
    jcr::Result<Claim> claim = claims_.get(ref.ns, ref.name);
    jcr::Result<std::vector<PreparedDevice>> devices = prepareOne(ref, claim, host);
    if (devices)
      answer.devices = std::move(*devices);
    else
      answer.error = devices.error().message();
  }
  return answers;
}

jcr::Result<std::vector<PreparedDevice>> Preparer::prepareOne(
    const ClaimRef& ref, const jcr::Result<Claim>& claim,
    std::optional<jcr::Result<jcr::HostDevices>>& host) {
  const std::string what = claimText(ref);
  if (!claim) return jcr::Error::text("read " + what + ": " + claim.error().message());
  // The claim is known by its UID; one of the same name made anew is another claim
  // (dra-facts.md 1.3).
  if (claim->uid != ref.uid)
    return jcr::Error::text(what + " has UID " + claim->uid + ", not " + ref.uid +
                            " as the kubelet asked: it was deleted and made again");
  if (!claim->allocated)
    return jcr::Error::text(what + " is not allocated (it has no status.allocation)");

  // This driver's results; a claim may hold devices of other drivers (dra-facts.md 2.7).
  std::vector<const AllocationResult*> ours;
  for (const AllocationResult& r : claim->results) {
    if (r.driver != options_.driverName) continue;
    // This driver's pool is named after the node, so a result in any other pool was allocated
    // elsewhere.
    if (r.pool != options_.nodeName)
      return jcr::Error::text(what + ": device " + r.pool + "/" + r.device + " (request " +
                              r.request + ") is in pool " + r.pool + ", not in this node's pool " +
                              options_.nodeName + "; the claim was allocated for another node");
    ours.push_back(&r);
  }

  std::vector<PreparedDevice> devices;  // one per device, with every request it serves
  jcr::cdi::Spec spec;
  if (!ours.empty()) {
    if (!host) host = host_();
    if (!*host)
      return jcr::Error::text(what + ": read this node's cards: " + host->error().message());
    // The session may succeed while its inventory part failed, so the two errors are reported
    // separately.
    const jcr::Result<jcr::Inventory>& inventory = (**host).devices;
    if (!inventory)
      return jcr::Error::text(what +
                              ": read this node's cards and dies: " + inventory.error().message());
    std::map<std::string, NamedDevice> named = namedDevices(*inventory);
    for (const AllocationResult* r : ours) {
      auto it = named.find(r->device);
      if (it == named.end())
        return jcr::Error::text(what + ": device " + r->device + " (request " + r->request +
                                ") is not on this node now (its devices: " + nameList(named) +
                                "); check `jentor-ctk list` and the card");
      // Several results may name one device. They merge into one entry: request names are added
      // once each, and admin access stays only if every merged result has it. For example, "a"
      // (admin) and "b/x" (not admin) on card0 give requests {a, b} without admin access.
      auto same = std::find_if(devices.begin(), devices.end(),
                               [&](const PreparedDevice& d) { return d.device == r->device; });
      if (same != devices.end()) {
        std::string req = requestName(r->request);
        if (std::find(same->requests.begin(), same->requests.end(), req) == same->requests.end())
          same->requests.push_back(req);
        same->adminAccess = same->adminAccess && r->adminAccess;
        continue;
      }
      const NamedDevice& d = it->second;
      // The last line of defence: the scheduler's state may be wrong (dra-facts.md 3.3). An
      // admin-access result may share a device in use.
      const PreparedDevice* held = nullptr;
      if (!r->adminAccess) {
        if (const PreparedClaim* other = holderOf(prepared_, ref.uid, d, &held))
          return jcr::Error::text(
              what + ": device " + r->device + " is already prepared for " + claimText(other->ref) +
              " (UID " + other->ref.uid + ")" +
              (held->device == r->device ? "" : " as " + held->device + ", which shares its card") +
              "; it is used until that claim is unprepared");
      }
      PreparedDevice p;
      p.requests = {requestName(r->request)};
      p.pool = r->pool;
      p.device = r->device;
      p.stableId = d.stableId;
      p.die = d.die;
      p.card = d.card;
      p.adminAccess = r->adminAccess;
      // For example, UID abc and device card0 give "k8s.jentor.com/claim=abc-card0". The part
      // after '=' matches the CDI device name set below.
      p.cdiId = options_.cdiKind() + "=" + ref.uid + "-" + r->device;
      devices.push_back(std::move(p));
    }
    // Each device holds what a create adds for its stable ID, the control node file-wide.
    for (const PreparedDevice& p : devices) {
      jcr::Result<std::vector<jcr::DeviceNode>> nodes = jcr::cdi::nodesOf(**host, p.stableId);
      if (!nodes)
        return jcr::Error::text(what + ": device " + p.device + ": " + nodes.error().message());
      jcr::cdi::Device cdiDevice{ref.uid + "-" + p.device, {}};
      // The control node goes once into the spec's common edits, taken from the first device that
      // lists it. Every other node belongs to its own device.
      for (jcr::DeviceNode& n : *nodes) {
        if (n.device.path != jcr::kControlNode)
          cdiDevice.nodes.push_back(std::move(n));
        else if (spec.common.empty())
          spec.common.push_back(std::move(n));
      }
      if (cdiDevice.nodes.empty())
        return jcr::Error::text(what + ": device " + p.device + " (" + p.stableId +
                                ") has no node of its own in /dev, and engines refuse a CDI "
                                "device without edits; check `jentor-ctk list`");
      if (!jcr::cdi::validDeviceName(cdiDevice.name))
        return jcr::Error::text(what + ": \"" + cdiDevice.name + "\" is no CDI device name");
      spec.devices.push_back(std::move(cdiDevice));
    }
  }

  // No spec is written when this driver has no devices in the claim, but the claim is still
  // recorded below with an empty device list.
  std::string path = claimSpecPath(options_, ref.uid);
  if (!spec.devices.empty()) {
    if (jcr::Status s = jcr::makeDirectories(options_.cdiDir); !s)
      return jcr::Error::text(what + ": make the CDI directory: " + s.error().message());
    if (jcr::Status s = jcr::cdi::replaceFile(
            path, jcr::cdi::render(spec, jcr::cdi::Format::Json, options_.cdiKind()));
        !s)
      return jcr::Error::text(what + ": " + s.error().message());
  }
  // The change is made on a copy and written first. If the write fails, `prepared_` is untouched
  // and the spec just written is removed.
  Prepared next = prepared_;
  next[ref.uid] = PreparedClaim{ref, devices};
  if (jcr::Status s = writeCheckpoint(options_.dataDir(), next); !s) {
    (void)removeFile(path);  // nothing of this claim stays without its record
    return jcr::Error::text(what + ": " + s.error().message());
  }
  prepared_ = std::move(next);
  return devices;
}

std::map<std::string, std::string> Preparer::unprepare(const std::vector<ClaimRef>& claims) {
  std::lock_guard lock(m_);
  std::map<std::string, std::string> answers;
  for (const ClaimRef& ref : claims) {
    if (answers.count(ref.uid)) continue;
    std::string& error = answers[ref.uid];
    // The claim's CDI file goes even without a record: a prepare may have ended between the two.
    if (jcr::Status s = removeFile(claimSpecPath(options_, ref.uid)); !s) {
      error = claimText(ref) + ": " + s.error().message() + "; check the CDI directory";
      continue;
    }
    // Without a record there is nothing more to do; the empty error means success.
    if (!prepared_.count(ref.uid)) continue;
    Prepared next = prepared_;
    next.erase(ref.uid);
    // If this write fails, the spec is already gone but the record stays. A retry then finds
    // ENOENT as success and tries the checkpoint again.
    if (jcr::Status s = writeCheckpoint(options_.dataDir(), next); !s) {
      error = claimText(ref) + ": " + s.error().message();
      continue;
    }
    prepared_ = std::move(next);
  }
  return answers;
}

}  // namespace dra
