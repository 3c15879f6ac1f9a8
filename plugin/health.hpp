// Health: the device list the kubelet watches, and the monitor that keeps it current by looking at
// the library and the device nodes at every interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/stop.hpp"
#include "plugin/devices.hpp"
#include "plugin/options.hpp"

namespace plugin {

// The current device list and a version that counts its changes.
class DeviceState {
 public:
  // A snapshot shares the list it was taken of (never changed once published), so taking one
  // copies no device: an Allocate costs the same on a host of 512 dies as on one of two.
  struct Snapshot {
    std::shared_ptr<const std::vector<PluginDevice>> devices =
        std::make_shared<const std::vector<PluginDevice>>();
    uint64_t version = 0;
    // Why the management library failed at the last look, empty while it answers: an ID the list
    // lacks may then be a device that the library has not listed yet.
    std::string libraryProblem;
  };
  // Replaces the list and the library's problem; true (and the watchers woken) when the list
  // differs from the current one. The version counts changes of the list only.
  bool publish(std::vector<PluginDevice> devices, std::string libraryProblem);
  Snapshot snapshot() const;
  // Waits until the version is no longer `seen`, wake() is called, or the timeout passes.
  void waitChange(uint64_t seen, std::chrono::milliseconds timeout) const;
  // Wakes every waiter (at a stop).
  void wake();
  // Asks the monitor to look again now (an answer found the list out of date).
  void askRecheck();
  // The monitor's wait between looks: the timeout, askRecheck() or wake().
  void waitRecheck(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Snapshot current_;
  uint64_t wakes_ = 0;
  bool recheck_ = false;
};

// A device list as one log line: "<id> <position> Healthy|Unhealthy (<problem>), ...".
std::string describe(const std::vector<PluginDevice>& devices);

class Monitor {
 public:
  // onInventory runs whenever the set of devices or their positions change, at the first look,
  // and at every look after it failed; it returns why it failed (empty: done), and every device
  // is Unhealthy for that reason until it succeeds. The cdi strategy writes its spec there.
  // onLook runs with the inventory at every look the library answers (the node labels).
  Monitor(const Options& options, DeviceState& state, std::function<std::string()> onInventory = {},
          std::function<void(const std::vector<InventoryEntry>&)> onLook = {});
  // One look: reads the inventory and the nodes and publishes the list. A device the library
  // no longer reports stays in the list, Unhealthy; a library that fails (or hangs past its time
  // limit) leaves the last known devices in the list, every one Unhealthy.
  void check();
  // check() now and then every interval (or when asked) until the stop request.
  void run(const jcr::Stop& stop);

 private:
  const Options& options_;
  DeviceState& state_;
  std::function<std::string()> onInventory_;
  std::function<void(const std::vector<InventoryEntry>&)> onLook_;
  std::string inventoryProblem_;        // why onInventory failed at the last look
  std::vector<PluginDevice> reported_;  // what the library reported at the last successful look
  std::vector<PluginDevice> known_;     // the devices listed: reported and vanished ones
  std::string libraryProblem_;          // the library's error while it fails
  bool looked_ = false;
};

}  // namespace plugin
