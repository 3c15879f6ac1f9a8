/*
 * Watches, through inotify, the directories that hold followed device nodes and calls onChange_
 * when a followed name or a watched directory itself changes. follow() turns an inventory into
 * directories and names, keeps or adds their watches and drops the rest, sharing dirs_ under m_
 * with relevant(), which run() calls on its own thread. run() polls the inotify descriptor beside
 * an eventfd that stop() writes, drains the pending events and reports each drained batch at most
 * once. open() comes first, since both descriptors start at -1.
 */
#include "plugin/node_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/devices/selection.hpp"

namespace plugin {
namespace {

// IN_ONLYDIR makes a watch on a non-directory fail; the SELF events report a watched directory
// itself removed or moved.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR;

// The directories to watch and the names followed in each: every node's directory holds the
// node's name, and each directory between /dev and it holds the next directory's name.
std::map<std::string, std::set<std::string, std::less<>>> wanted(
    const std::vector<InventoryEntry>& inventory) {
  std::map<std::string, std::set<std::string, std::less<>>> dirs;
  auto add = [&dirs](std::string_view node) {
    std::string path = "/dev/" + std::string(node);
    // Walks up from the node, filing each name under its parent: dri/card0 gives /dev/dri holding
    // card0, then /dev holding dri, and stops at slash 0.
    for (size_t slash; (slash = path.rfind('/')) != std::string::npos && slash >= 4;) {
      dirs[path.substr(0, slash)].insert(path.substr(slash + 1));
      path.resize(slash);
    }
  };
  add(jcr::kControlNode.substr(5));
  for (const InventoryEntry& e : inventory)
    for (const std::string& node : e.device.Paths) add(node);
  return dirs;
}

}  // namespace

NodeWatch::~NodeWatch() {
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
}

jcr::Status NodeWatch::open() {
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ < 0)
    return jcr::Error::withErrno("node watch: inotify_init1 (check fs.inotify.max_user_instances)",
                                 errno);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return jcr::Error::withErrno("node watch: eventfd", errno);
  return {};
}

jcr::Result<bool> NodeWatch::follow(const std::vector<InventoryEntry>& inventory) {
  std::map<std::string, std::set<std::string, std::less<>>> want = wanted(inventory);
  std::lock_guard lock(m_);
  // The same directories and names as now, the usual case: nothing to ask the kernel.
  if (want.size() == dirs_.size() && std::all_of(dirs_.begin(), dirs_.end(), [&](const auto& d) {
        auto it = want.find(d.second.path);
        return it != want.end() && it->second == d.second.names;
      }))
    return false;
  bool added = false;
  std::string failed;
  std::map<int, Dir> now;
  for (auto& [path, names] : want) {
    int wd = inotify_add_watch(inotify_, path.c_str(), kEvents);
    if (wd < 0) {
      // A directory that is not there now: its parent's watch tells when it is made again.
      if (errno != ENOENT && failed.empty())
        failed = "node watch: inotify_add_watch " + path + ": " + std::strerror(errno) +
                 " (check fs.inotify.max_user_watches); changes there are noticed at the "
                 "interval's looks only";
      // Only the first error other than ENOENT is kept; the remaining directories are still tried.
      continue;
    }
    // The kernel gives back the same descriptor for a directory already watched, so only an unseen
    // descriptor counts as new.
    added = added || !dirs_.count(wd);
    now[wd] = Dir{path, std::move(names)};
  }
  for (const auto& [wd, dir] : dirs_)
    if (!now.count(wd)) inotify_rm_watch(inotify_, wd);
  dirs_ = std::move(now);
  // The error comes after dirs_ is replaced, so the watches that succeeded stay in force.
  if (!failed.empty()) return jcr::Error::text(failed);
  return added;
}

bool NodeWatch::relevant(const char* buffer, size_t size) {
  std::lock_guard lock(m_);
  bool any = false;
  for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
    // Each record is a fixed header followed by len bytes of name, so the next one starts past
    // both.
    at += sizeof(inotify_event) + e->len;
    auto dir = dirs_.find(e->wd);
    if (dir == dirs_.end()) continue;
    if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (e->mask & IN_IGNORED) dirs_.erase(dir);  // the watch is gone with its directory
      any = true;
    } else if (e->len > 0 && dir->second.names.count(std::string_view(e->name))) {
      any = true;
    }
  }
  return any;
}

jcr::Status NodeWatch::run() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return jcr::Error::withErrno("node watch: poll", errno);
    }
    // A wake from stop() ends run() even with events still unread; the eventfd is never read, so
    // it stays readable.
    if (fds[1].revents) return {};
    bool changed = false;
    for (;;) {
      ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is nonblocking, so EAGAIN means the queue is drained and onChange_ runs
      // once for the whole batch.
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return jcr::Error::withErrno("node watch: read of the inotify events", errno);
      changed = relevant(buffer, static_cast<size_t>(n)) || changed;
    }
    if (changed) onChange_();
  }
}

void NodeWatch::stop() {
  uint64_t one = 1;
  // Adding one to the eventfd counter makes it readable, which wakes run()'s poll.
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // The counter cannot overflow from our writes; nothing else to do.
  }
}

}  // namespace plugin
