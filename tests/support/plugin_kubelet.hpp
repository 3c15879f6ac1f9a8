// A stand-in for the kubelet in the device plugin's tests: a Registration server on kubelet.sock,
// a DevicePlugin client on the plugin's socket, and the plugin binary run as a child process on
// a simulated host: a temporary socket directory, a fake /dev of real device nodes bound over
// /dev in the plugin's own mount namespace (so the host's /dev is never touched), a fake sysfs,
// a features.d directory for the node labels (never the host's) and an inventory for the
// simulated library. Needs root; Host::able() says whether it can run.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "plugin/api.grpc.pb.h"

namespace fakekubelet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How long a wait for something that should happen may last. The sanitizers slow the plugin
// several times over, and CI runs them on a busy machine; a wait ends as soon as its condition
// holds, so a longer limit costs a passing test nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kPatience = 40s;
#else
inline constexpr std::chrono::milliseconds kPatience = 10s;
#endif

// Polls cond every 20 ms until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The kubelet's Registration service. Refuses the first `refusals` calls.
class Kubelet final : public v1beta1::Registration::Service {
 public:
  explicit Kubelet(fs::path dir, int refusals = 0) : dir_(std::move(dir)), refusals_(refusals) {}
  ~Kubelet() override { stop(); }

  void start() {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix://" + (dir_ / "kubelet.sock").string(),
                       grpc::InsecureServerCredentials());
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // As a restarting kubelet does: stops and removes every socket in the directory.
  void stopAndClean() {
    stop();
    for (const fs::directory_entry& e : fs::directory_iterator(dir_))
      if (e.is_socket()) fs::remove(e.path());
  }
  void stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_.reset();
  }

  grpc::Status Register(grpc::ServerContext*, const v1beta1::RegisterRequest* req,
                        v1beta1::Empty*) override {
    std::lock_guard lock(m_);
    requests_.push_back(*req);
    times_.push_back(std::chrono::steady_clock::now());
    if (refusals_ > 0) {
      --refusals_;
      return {grpc::StatusCode::ALREADY_EXISTS, "resource name taken"};
    }
    return grpc::Status::OK;
  }
  std::vector<v1beta1::RegisterRequest> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  // When each Register call arrived.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(m_);
    return times_;
  }

 private:
  fs::path dir_;
  std::mutex m_;
  int refusals_;
  std::vector<v1beta1::RegisterRequest> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::unique_ptr<grpc::Server> server_;
};

// A ListAndWatch stream read on its own thread; every list received is kept with the time it
// arrived.
class Watch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Watch(v1beta1::DevicePlugin::Stub& stub) {
    reader_ = stub.ListAndWatch(&ctx_, v1beta1::Empty());
    thread_ = std::thread([this] {
      v1beta1::ListAndWatchResponse r;
      while (reader_->Read(&r)) {
        {
          std::lock_guard lock(m_);
          lists_.push_back(r);
          arrivals_.push_back(Clock::now());
        }
        cv_.notify_all();
      }
      {
        std::lock_guard lock(m_);
        ended_ = true;
      }
      cv_.notify_all();
    });
  }
  ~Watch() {
    ctx_.TryCancel();
    thread_.join();
  }
  std::vector<v1beta1::ListAndWatchResponse> lists() {
    std::lock_guard lock(m_);
    return lists_;
  }
  bool ended() {
    std::lock_guard lock(m_);
    return ended_;
  }
  // How many lists have come so far.
  size_t count() {
    std::lock_guard lock(m_);
    return lists_.size();
  }
  // When the i-th list (from 0) arrived.
  Clock::time_point arrivedAt(size_t i) {
    std::lock_guard lock(m_);
    return arrivals_.at(i);
  }
  // Waits for a list, the from-th or a later one, that satisfies pred; returns its index, none
  // when no such list came in time. Woken by each list as it arrives.
  std::optional<size_t> waitForIndex(
      const std::function<bool(const v1beta1::ListAndWatchResponse&)>& pred, size_t from = 0,
      std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(m_);
    std::optional<size_t> found;
    size_t next = from;
    cv_.wait_for(lock, limit, [&] {
      for (; next < lists_.size() && !found; ++next)
        if (pred(lists_[next])) found = next;
      return found.has_value() || ended_;
    });
    return found;
  }
  // Waits for a list that satisfies pred; returns it (empty list when none came).
  v1beta1::ListAndWatchResponse waitFor(
      const std::function<bool(const v1beta1::ListAndWatchResponse&)>& pred,
      std::chrono::milliseconds limit = kPatience) {
    std::optional<size_t> i = waitForIndex(pred, 0, limit);
    std::lock_guard lock(m_);
    return i ? lists_[*i] : v1beta1::ListAndWatchResponse();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<v1beta1::ListAndWatchResponse>> reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<v1beta1::ListAndWatchResponse> lists_;
  std::vector<Clock::time_point> arrivals_;
  bool ended_ = false;
  std::thread thread_;
};

// Everything the answer gives the container, as text: envs, CDI names, "host>container:perm",
// "mount host>container:ro|rw".
inline std::string answer(const v1beta1::ContainerAllocateResponse& r) {
  std::string s;
  for (const auto& [k, v] : r.envs()) s += k + "=" + v + "\n";
  for (const auto& d : r.cdi_devices()) s += "cdi " + d.name() + "\n";
  for (const auto& d : r.devices())
    s += d.host_path() + ">" + d.container_path() + ":" + d.permissions() + "\n";
  for (const auto& m : r.mounts())
    s += "mount " + m.host_path() + ">" + m.container_path() + (m.read_only() ? ":ro\n" : ":rw\n");
  if (r.annotations_size()) s += "unexpected annotations\n";
  return s;
}

// "ID=health" for every device of a list, in order, blank-separated.
inline std::string health(const v1beta1::ListAndWatchResponse& l) {
  std::string s;
  for (const v1beta1::Device& d : l.devices())
    s += (s.empty() ? "" : " ") + d.id() + "=" + d.health();
  return s;
}

// The simulated host and the plugin running on it.
class Host {
 public:
  // nodes: names relative to /dev (e.g. "jtacc0", "dri/renderD128") made as character devices.
  Host(const std::string& inventory, const std::vector<std::string>& nodes) {
    char tmpl[] = "/tmp/jdp-test-XXXXXX";
    dir = mkdtemp(tmpl);
    sockets = dir / "plugins";
    dev = dir / "dev";
    sysfs = dir / "sys";
    features = dir / "features.d";
    fs::create_directories(features);
    fs::create_directories(sockets);
    fs::create_directories(dev);
    fs::create_directories(sysfs);
    writeInventory(inventory);
    addNode("jttools");
    for (const std::string& n : nodes) addNode(n);
    // What the plugin's library sessions need besides the cards' nodes.
    mknod((dev / "null").c_str(), S_IFCHR | 0666, makedev(1, 3));
  }

  // Empty when this process can build the host (root, mount namespaces), else the reason.
  static std::string able() {
    if (geteuid() != 0) return "needs root for device nodes and a mount namespace";
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "unshare(CLONE_NEWNS) fails here";
    return "";
  }
  ~Host() {
    terminate();
    fs::remove_all(dir);
  }

  void writeInventory(const std::string& text) {
    // Written beside and renamed, so the plugin never reads half a file.
    std::ofstream(dir / "inv.tmp") << text;
    fs::rename(dir / "inv.tmp", dir / "inventory.toml");
  }
  bool addNode(const std::string& name) {
    fs::create_directories((dev / name).parent_path());
    return mknod((dev / name).c_str(), S_IFCHR | 0600, makedev(120, minor_++)) == 0;
  }
  void removeNode(const std::string& name) { fs::remove(dev / name); }
  // <sysfs>/bus/pci/devices/<busId>/numa_node
  void setNuma(const std::string& busId, const std::string& value) {
    fs::path p = sysfs / "bus/pci/devices" / busId;
    fs::create_directories(p);
    std::ofstream(p / "numa_node") << value << "\n";
  }

  // Starts the plugin with the host's directories and these extra arguments.
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{program,
                                  "--socket-dir",
                                  sockets.string(),
                                  "--sysfs-root",
                                  sysfs.string(),
                                  "--nfd-features-file",
                                  (features / "jentor").string(),
                                  "--interval",
                                  "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The child is made by a process with gRPC threads, so it may not allocate before the exec
    // (another thread may have held the allocator's lock): everything it needs is made here.
    std::vector<std::string> env{"LD_LIBRARY_PATH=" JCR_BINARY_DIR "/sim",
                                 "JTML_SIM_INVENTORY=" + (dir / "inventory.toml").string()};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("LD_LIBRARY_PATH=") && !v.starts_with("JTML_SIM_INVENTORY="))
        env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int log = open((dir / "plugin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    startedAt = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      if (log < 0 || dup2(log, STDERR_FILENO) < 0) _exit(98);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr))
        _exit(97);
      execve(argv[0], argv.data(), envp.data());
      _exit(99);
    }
    if (log >= 0) close(log);
  }
  // SIGTERM and wait; the exit status, or -1 when it did not exit normally in time.
  int terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool exited = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string log() { return slurp(dir / "plugin.log"); }

  // Whether the plugin answers on its socket in time. (The socket file appears a moment
  // before the plugin listens on it.)
  bool serving(const std::string& endpoint) {
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + kPatience);
    v1beta1::DevicePluginOptions o;
    return client(endpoint)->GetDevicePluginOptions(&ctx, {}, &o).ok();
  }

  // A client on the plugin's socket (name relative to the socket directory).
  std::unique_ptr<v1beta1::DevicePlugin::Stub> client(const std::string& endpoint) {
    return v1beta1::DevicePlugin::NewStub(grpc::CreateChannel(
        "unix://" + (sockets / endpoint).string(), grpc::InsecureChannelCredentials()));
  }

  fs::path dir, sockets, dev, sysfs, features;
  std::chrono::steady_clock::time_point startedAt;               // of the last start()
  std::string program = JCR_BINARY_DIR "/jentor-device-plugin";  // what start() runs

 private:
  pid_t pid_ = -1;
  unsigned minor_ = 0;
};

// The node names of the two-card JX300 host of the end-to-end tests.
inline std::vector<std::string> twoCardNodes() {
  return {"jtpcie0", "jtpcie_ver0",    "jtpcie_ctl0", "jtacc0",  "dri/renderD128", "jtvideo0",
          "jtacc1",  "dri/renderD129", "jtvideo1",    "jtpcie1", "jtpcie_ver1",    "jtpcie_ctl1",
          "jtacc2",  "dri/renderD130", "jtvideo2",    "jtacc3",  "dri/renderD131", "jtvideo3"};
}

}  // namespace fakekubelet
