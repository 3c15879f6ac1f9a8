/*
 * Holds the published device list behind one mutex and condition variable, and runs the look that
 * refreshes it. Monitor::check reads the inventory, builds the devices, keeps vanished ones, marks
 * the library's or onInventory's failures Unhealthy, and then publishes; the version rises only
 * when the list differs. Readers wait on the version or the wake count, and the monitor sleeps in
 * waitRecheck between looks.
 */
#include "plugin/health.hpp"

#include <string_view>
#include <unordered_set>

#include "core/base/eventlog.hpp"

namespace plugin {
namespace {

// Compares only order, IDs, positions and node names, so a change of health or NUMA node alone
// never counts as an inventory change for onInventory.
bool sameInventory(const std::vector<PluginDevice>& a, const std::vector<PluginDevice>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].position != b[i].position || a[i].nodes != b[i].nodes)
      return false;
  return true;
}

}  // namespace

bool DeviceState::publish(std::vector<PluginDevice> devices, std::string libraryProblem) {
  {
    std::lock_guard lock(m_);
    current_.libraryProblem = std::move(libraryProblem);
    // The library problem is stored even when the list is unchanged, but nobody is woken for it;
    // the version > 0 test makes the first publish count, even of an empty list.
    if (current_.version > 0 && *current_.devices == devices) return false;
    current_.devices = std::make_shared<const std::vector<PluginDevice>>(std::move(devices));
    ++current_.version;
  }
  cv_.notify_all();
  return true;
}

DeviceState::Snapshot DeviceState::snapshot() const {
  std::lock_guard lock(m_);
  return current_;
}

void DeviceState::waitChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // Only a wake() made after this point ends the wait; a version other than seen returns at once,
  // since wait_for checks the predicate first.
  uint64_t wakes = wakes_;
  cv_.wait_for(lock, timeout, [&] { return current_.version != seen || wakes_ != wakes; });
}

void DeviceState::wake() {
  {
    std::lock_guard lock(m_);
    ++wakes_;
  }
  cv_.notify_all();
}

void DeviceState::askRecheck() {
  {
    std::lock_guard lock(m_);
    recheck_ = true;
  }
  cv_.notify_all();
}

void DeviceState::waitRecheck(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  uint64_t wakes = wakes_;
  cv_.wait_for(lock, timeout, [&] { return recheck_ || wakes_ != wakes; });
  // Cleared on any return, so several askRecheck calls, including one made during check(),
  // collapse into a single early look.
  recheck_ = false;
}

std::string describe(const std::vector<PluginDevice>& devices) {
  if (devices.empty()) return "no device";
  std::string s;
  for (const PluginDevice& d : devices) {
    if (!s.empty()) s += ", ";
    s += d.id + " at " + d.position + (d.healthy ? " Healthy" : " Unhealthy (" + d.problem + ")");
  }
  return s;
}

Monitor::Monitor(const Options& options, DeviceState& state,
                 std::function<std::string()> onInventory,
                 std::function<void(const std::vector<InventoryEntry>&)> onLook)
    : options_(options),
      state_(state),
      onInventory_(std::move(onInventory)),
      onLook_(std::move(onLook)) {}

void Monitor::check() {
  jcr::Result<std::vector<InventoryEntry>> inventory = readInventory();
  std::vector<PluginDevice> devices;
  if (!inventory) {
    if (libraryProblem_ != inventory.error().message()) {
      libraryProblem_ = inventory.error().message();
      jcr::logEvent("management library fails, every device Unhealthy: " + libraryProblem_);
    }
    // known_ and reported_ stay as they were, so the next good look compares against the last
    // successful one; before any success this list is empty.
    devices = known_;
    for (PluginDevice& d : devices) {
      d.healthy = false;
      d.problem = "management library: " + libraryProblem_;
      d.libraryDown = true;
    }
  } else {
    if (!libraryProblem_.empty()) jcr::logEvent("management library answers again");
    libraryProblem_.clear();
    if (onLook_) onLook_(*inventory);
    std::vector<PluginDevice> reported =
        buildDevices(*inventory, options_.resource, options_.sysfsRoot);
    bool changed = !looked_ || !sameInventory(reported_, reported);
    looked_ = true;
    devices = reported;
    // A device the library stops reporting stays listed, Unhealthy, under its ID.
    std::unordered_set<std::string_view> reportedIds;
    for (const PluginDevice& d : reported) reportedIds.insert(d.id);
    // For example, known_ {A, B} and a look that reports only A give A, then B at position "-",
    // and B stays listed at every look until it is reported again.
    for (const PluginDevice& old : known_) {
      if (reportedIds.count(old.id)) continue;
      PluginDevice gone = old;
      gone.position = "-";
      gone.healthy = false;
      gone.problem = "no longer reported by the management library";
      devices.push_back(std::move(gone));
    }
    reported_ = std::move(reported);
    known_ = devices;
    // A failed onInventory is retried at every good look, even with no change, and only a changed
    // message is logged.
    if ((changed || !inventoryProblem_.empty()) && onInventory_) {
      std::string problem = onInventory_();
      if (problem != inventoryProblem_)
        jcr::logEvent(problem.empty() ? std::string("every device usable again")
                                      : problem + "; every device Unhealthy until it succeeds");
      inventoryProblem_ = std::move(problem);
    }
    // Applied after known_ is saved, so the stored devices keep their node-check health for later
    // looks.
    if (!inventoryProblem_.empty())
      for (PluginDevice& d : devices) {
        d.healthy = false;
        d.problem = inventoryProblem_;
      }
  }
  if (state_.publish(std::move(devices), libraryProblem_))
    jcr::logEvent("device list: " + describe(*state_.snapshot().devices));
}

void Monitor::run(const jcr::Stop& stop) {
  for (;;) {
    if (stop.requested()) return;
    check();
    if (stop.requested()) return;
    state_.waitRecheck(options_.interval);
  }
}

}  // namespace plugin
