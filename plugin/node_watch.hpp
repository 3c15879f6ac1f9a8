// Device nodes that come and go, noticed as they do: inotify on the directories that hold the
// listed devices' nodes (/dev, /dev/dri), for the names of those nodes only, so that the churn of
// other nodes in /dev costs nothing. A change asks the monitor for a look at once; the interval's
// looks stay, for what only the library reports.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "plugin/devices.hpp"

namespace plugin {

class NodeWatch {
 public:
  // onChange runs on run()'s thread, once for each batch of changes to the nodes followed.
  explicit NodeWatch(std::function<void()> onChange) : onChange_(std::move(onChange)) {}
  ~NodeWatch();
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Opens the inotify instance and the wake-up of run(); the error says which failed and why.
  jcr::Status open();
  // Follows the control node and the inventory's nodes (names relative to /dev) from now on, and
  // the directories between, so that a directory made again is noticed too; stops following
  // those the inventory no longer names. True when a directory is watched anew: a change there
  // before this call went unnoticed, so the caller should look again. The error names the
  // directory that could not be watched (the others are watched).
  jcr::Result<bool> follow(const std::vector<InventoryEntry>& inventory);
  // Waits for changes and reports them until stop(); an error says why it could not go on.
  jcr::Status run();
  // Ends run(), from any thread.
  void stop();

 private:
  struct Dir {
    std::string path;
    std::set<std::string, std::less<>> names;
  };
  // True when the events in the buffer touch a followed name or a watched directory itself.
  bool relevant(const char* buffer, size_t size);

  std::function<void()> onChange_;
  int inotify_ = -1;
  int wake_ = -1;  // an eventfd that stop() writes
  std::mutex m_;
  std::map<int, Dir> dirs_;  // by watch descriptor
};

}  // namespace plugin
