#include "core/host/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/file.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/devices/inject.hpp"
#include "core/jtml/jtml.hpp"
#include "core/oci/codec.hpp"

namespace jcr::session {
namespace {

// The child's answer on the pipe: one status byte, then the text.
constexpr char kValue = 'v';
constexpr char kError = 'e';

// The questions a session answers; a request is one of these bytes followed by its argument.
constexpr char kAddDevice = 'a';  // argument: the policy's two flags ('0'/'1'), config.json
constexpr char kDeviceMap = 'm';  // argument: "1" for the scoped map, "0" for every device
constexpr char kInventory = 'i';  // no argument

// The session server started again runs this program with this variable set to
// "<channel descriptor>:<time limit in ms>".
constexpr const char* kServerVariable = "JCR_SESSION_SERVER";

std::chrono::milliseconds timeLimit = kDefaultTimeLimit;
std::atomic<bool> cancelled{false};  // cancel() was called: no session starts any more

// The server: the caller's end of its channel and its process; -1 while there is none.
std::mutex serverLock;
int serverChannel = -1;
pid_t serverPid = -1;
std::function<void(const std::string&)> restartNotice;

// Written once by cancel(); every wait for an answer watches its other end.
const std::array<int, 2>& cancelPipe() {
  static const std::array<int, 2> fds = [] {
    std::array<int, 2> p{-1, -1};
    if (::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK) != 0) p = {-1, -1};
    return p;
  }();
  return fds;
}

std::string limitText(std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

enum class Wait { done, timedOut, abandoned };

// Reads fd to its end; gives up at the deadline, when `abandon` (if not -1) hangs up, or at
// cancel(). A read error ends the wait as done, with `failed` set.
Wait readUntil(int fd, int abandon, std::chrono::steady_clock::time_point deadline,
               std::string& out, Status& failed) {
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::timedOut;
    pollfd fds[3] = {{fd, POLLIN, 0}, {cancelPipe()[0], POLLIN, 0}, {abandon, 0, 0}};
    int n = ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = Error::withErrno("poll", errno);
      return Wait::done;
    }
    if (fds[1].revents || fds[2].revents) return Wait::abandoned;
    if (!fds[0].revents) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      failed = Error::withErrno("read", errno);
      return Wait::done;
    }
    if (r == 0) return Wait::done;
    out.append(buf, static_cast<size_t>(r));
  }
}

Error noAnswer(const std::string& who, std::chrono::milliseconds limit) {
  return Error::text("library session: " + who + " gave no answer within " + limitText(limit) +
                     " (the library's time limit); its process was killed. Check the driver "
                     "and the management library: a hung library or card stops here");
}

[[noreturn]] void answer(int fd, const Result<std::string>& r) {
  std::string out(1, r.ok() ? kValue : kError);
  out += r.ok() ? *r : r.error().message();
  (void)writeAll(fd, out);
  _exit(0);
}

// The answer as the child wrote it, turned back into a value or an error.
Result<std::string> fromAnswer(const std::string& text) {
  if (text.empty()) return Error::text("library session: the child process gave no answer");
  if (text[0] == kError) return Error::text(text.substr(1));
  return text.substr(1);
}

// The child's answer to addDevice: a spec holding only the device entries and rules appended.
Result<std::string> addDeviceWork(const std::string& arg) {
  if (arg.size() < 2) return Error::text("library session: addDevice request without its policy");
  RequestPolicy policy{arg[0] == '1', arg[1] == '1'};
  Result<oci::Spec> spec = oci::decode(std::string_view(arg).substr(2));
  if (!spec) return spec.error();
  oci::Spec& copy = *spec;
  size_t devices = copy.linux ? copy.linux->devices.size() : 0;
  size_t rules = copy.linux && copy.linux->resources ? copy.linux->resources->devices.size() : 0;
  if (Status s = jcr::addDevice(copy, policy); !s) return s.error();
  oci::Spec added;
  if (copy.linux) {
    added.linux.emplace();
    const auto& d = copy.linux->devices;
    added.linux->devices.assign(d.begin() + static_cast<ptrdiff_t>(devices), d.end());
    added.linux->resources.emplace();
    if (copy.linux->resources) {
      const auto& r = copy.linux->resources->devices;
      added.linux->resources->devices.assign(r.begin() + static_cast<ptrdiff_t>(rules), r.end());
    }
  }
  return oci::encode(added);
}

// The device map for the trip through the pipe, and back.
nlohmann::json mapJson(const DeviceMap& map) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, d] : map) {
    out.push_back({{"id", id},
                   {"UUID", d.UUID},
                   {"CardType", d.CardType},
                   {"DeviceID", d.DeviceID},
                   {"DieID", d.DieID},
                   {"Paths", d.Paths},
                   {"Model", d.Model}});
  }
  return out;
}

// Throws nlohmann::json::exception on a malformed answer.
DeviceMap mapFromJson(const nlohmann::json& entries) {
  DeviceMap map;
  for (const nlohmann::json& e : entries) {
    jtml::Device& d = map[e.at("id").get<std::string>()];
    d.UUID = e.at("UUID").get<std::string>();
    d.CardType = e.at("CardType").get<std::string>();
    d.DeviceID = e.at("DeviceID").get<int>();
    d.DieID = e.at("DieID").get<int>();
    d.Paths = e.at("Paths").get<std::vector<std::string>>();
    d.Model = e.at("Model").get<std::string>();
  }
  return map;
}

Result<std::string> deviceMapWork(bool scope) {
  Result<DeviceMap> map = getDeviceMap(scope);
  if (!map) return map.error();
  return mapJson(*map).dump();
}

// One card list, read once, gives both the map and the bus ids.
Result<std::string> inventoryWork() {
  Result<Inventory> inventory = getInventory();
  if (!inventory) return inventory.error();
  return nlohmann::json{{"map", mapJson(inventory->map)}, {"busIds", inventory->busIds}}.dump();
}

// The session child's work for one request.
Result<std::string> work(const std::string& request) {
  std::string arg = request.empty() ? "" : request.substr(1);
  switch (request.empty() ? '\0' : request[0]) {
    case kAddDevice:
      return addDeviceWork(arg);
    case kDeviceMap:
      return deviceMapWork(arg == "1");
    case kInventory:
      return inventoryWork();
    default:
      return Error::text("library session: unknown request");
  }
}

// Runs the request in a child forked here and returns its answer. The child is killed when it
// has not answered within the time limit, when `abandon` (if not -1) hangs up or at cancel().
Result<std::string> isolated(const std::string& request, int abandon) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::withErrno("library session: pipe", errno);
  pid_t pid;
  {
    // A caller without a session server may have threads: none of ours may be inside the
    // time-zone code while the child is made, or the child's first log line waits forever.
    std::lock_guard<std::mutex> hold(localTimeLock());
    pid = ::fork();
  }
  if (pid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Error::withErrno("library session: fork", e);
  }
  if (pid == 0) {
    ::close(p[0]);
    // Ends with the process waiting for it, which alone would kill it at the time limit.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    Result<std::string> r = Error::text("no answer");
    try {
      r = work(request);
    } catch (const std::exception& e) {
      r = Error::text(e.what());
    }
    answer(p[1], r);
  }
  ::close(p[1]);
  std::string text;
  Status read;
  Wait wait = readUntil(p[0], abandon, std::chrono::steady_clock::now() + timeLimit, text, read);
  ::close(p[0]);
  if (wait != Wait::done) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (wait == Wait::timedOut) return noAnswer("the management library", timeLimit);
  if (wait == Wait::abandoned) return Error::text("library session: cancelled");
  if (WIFSIGNALED(status)) {
    std::string why = "library session: the child process ended on signal ";
    why += std::to_string(WTERMSIG(status));
    why += " (";
    why += ::strsignal(WTERMSIG(status));
    why +=
        "): the management library failed while answering; check its installation and the driver";
    return Error::text(why);
  }
  if (!read) return Error::text("library session: reading the answer: " + read.error().message());
  return fromAnswer(text);
}

// The session server's loop. Every message on the channel carries one end of a stream socket:
// a child forked for it reads the request from there, runs it in a session (a further child, so
// that a library crash is reported like without a server) and writes the answer back. Ends when
// the channel's other end closes.
[[noreturn]] void serve(int channel) {
  ::signal(SIGCHLD, SIG_IGN);  // its children are reaped at once, never left as zombies
  for (;;) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(channel);
      ::signal(SIGCHLD, SIG_DFL);  // isolated() waits for its session's status
      std::string request;
      if (Status s = readAll(fd, request); !s)
        answer(fd, Error::text("library session: reading the request: " + s.error().message()));
      // A caller that gives up (closes its end) ends the session at once.
      Result<std::string> r = isolated(request, fd);
      answer(fd, r);
    }
    if (pid < 0) {
      std::string why = Error::withErrno("library session server: fork", errno).message();
      (void)writeAll(fd, std::string(1, kError) + why);
    }
    ::close(fd);
  }
}

std::string endText(int status) {
  if (WIFSIGNALED(status))
    return "ended on signal " + std::to_string(WTERMSIG(status)) + " (" +
           ::strsignal(WTERMSIG(status)) + ")";
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Starts the server again: this program run afresh (posix_spawn, safe in a process with
// threads), told by kServerVariable to serve. Called with serverLock held.
Status respawnServer() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return Error::withErrno("socketpair", errno);
  std::string variable = std::string(kServerVariable) + "=" + std::to_string(sv[1]) + ":" +
                         std::to_string(timeLimit.count());
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kServerVariable) + "=")) env.push_back(*e);
  env.push_back(variable.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, sv[1], sv[1]);  // same number: keeps it open
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char name[] = "jentor-session-server";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &files, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return Error::withErrno("run /proc/self/exe", rc);
  }
  if (serverChannel >= 0) ::close(serverChannel);
  serverChannel = sv[0];
  serverPid = pid;
  return {};
}

// Hands one end of a new stream socket to the server and returns the other; starts the server
// again when it has ended.
Result<int> handOver() {
  std::lock_guard<std::mutex> hold(serverLock);
  for (int attempt = 0;; ++attempt) {
    std::string why;
    int status = 0;
    if (::waitpid(serverPid, &status, WNOHANG) == serverPid) {
      why = "the session server " + endText(status);
    } else {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return Error::withErrno("library session: socketpair", errno);
      char byte = 0;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &sv[1], sizeof(int));
      ssize_t sent = ::sendmsg(serverChannel, &msg, MSG_NOSIGNAL);
      int e = errno;
      ::close(sv[1]);
      if (sent == 1) return sv[0];
      ::close(sv[0]);
      // Its end closed: it is ending, and its status tells why.
      if ((e == EPIPE || e == ECONNRESET) && ::waitpid(serverPid, &status, 0) == serverPid)
        why = "the session server " + endText(status);
      else
        why = Error::withErrno("handing a request to the session server", e).message();
    }
    if (attempt > 0)
      return Error::text("library session: " + why + " (just after it was started again)");
    if (Status s = respawnServer(); !s)
      return Error::text("library session: " + why + ", and starting it again failed: " +
                         s.error().message() + " (restart the program)");
    if (restartNotice) restartNotice(why + "; started it again");
  }
}

// Sends the request to the session server and returns its answer.
Result<std::string> throughServer(const std::string& request) {
  Result<int> sock = handOver();
  if (!sock) return sock.error();
  Status wrote = writeAll(*sock, request);
  ::shutdown(*sock, SHUT_WR);
  std::string text;
  Status read;
  // The server kills a session at the limit and answers; a server that does not answer soon
  // after is hung itself.
  std::chrono::milliseconds limit = timeLimit + std::chrono::seconds(2);
  Wait wait = wrote ? readUntil(*sock, -1, std::chrono::steady_clock::now() + limit, text, read)
                    : Wait::done;
  ::close(*sock);
  if (!wrote)
    return Error::text("library session: sending the request: " + wrote.error().message());
  if (wait == Wait::timedOut) return noAnswer("the session server", limit);
  if (wait == Wait::abandoned) return Error::text("library session: cancelled");
  if (!read) return Error::text("library session: reading the answer: " + read.error().message());
  return fromAnswer(text);
}

Result<std::string> ask(char kind, std::string_view arg) {
  if (cancelled) return Error::text("library session: cancelled");
  std::string request(1, kind);
  request += arg;
  bool server;
  {
    std::lock_guard<std::mutex> hold(serverLock);
    server = serverPid > 0;
  }
  return server ? throughServer(request) : isolated(request, -1);
}

}  // namespace

void runServerIfAsked() {
  const char* value = std::getenv(kServerVariable);
  if (!value) return;
  std::string v(value);
  ::unsetenv(kServerVariable);
  int channel = std::atoi(v.c_str());
  size_t colon = v.find(':');
  if (colon != std::string::npos)
    timeLimit = std::chrono::milliseconds(std::atol(v.c_str() + colon + 1));
  ::fcntl(channel, F_SETFD, FD_CLOEXEC);
  (void)cancelPipe();
  serve(channel);
}

void onServerRestart(std::function<void(const std::string&)> notice) {
  std::lock_guard<std::mutex> hold(serverLock);
  restartNotice = std::move(notice);
}

void setTimeLimit(std::chrono::milliseconds limit) {
  timeLimit = limit;
}

void cancel() {
  cancelled = true;
  if (cancelPipe()[1] >= 0) (void)!::write(cancelPipe()[1], "x", 1);
}

Status startServer() {
  (void)cancelPipe();  // made before the fork: the server's children watch it too
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return Error::withErrno("library session server: socketpair", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return Error::withErrno(
        "library session server: fork (check the limits on processes and memory)", e);
  }
  if (pid == 0) {
    ::close(sv[0]);
    serve(sv[1]);
  }
  ::close(sv[1]);
  std::lock_guard<std::mutex> hold(serverLock);
  serverChannel = sv[0];
  serverPid = pid;
  return {};
}

Result<Injection> addDevice(const oci::Spec& spec, const RequestPolicy& policy) {
  Result<std::string> specText = oci::encode(spec);
  if (!specText) return specText.error();
  std::string arg{policy.acceptEnvWhenUnprivileged ? '1' : '0',
                  policy.acceptDeviceListAsMounts ? '1' : '0'};
  Result<std::string> text = ask(kAddDevice, arg + *specText);
  if (!text) return text.error();
  Result<oci::Spec> spec2 = oci::decode(*text);
  if (!spec2) return Error::text("library session: reading the answer: " + spec2.error().message());
  // Each node appended one entry and one rule: the two lists pair up.
  Injection in;
  if (!spec2->linux) return in;
  std::vector<oci::LinuxDevice>& devices = spec2->linux->devices;
  std::vector<oci::LinuxDeviceCgroup> none;
  std::vector<oci::LinuxDeviceCgroup>& rules =
      spec2->linux->resources ? spec2->linux->resources->devices : none;
  if (devices.size() != rules.size()) {
    std::string why = "library session: reading the answer: ";
    why += std::to_string(devices.size());
    why += " device entries but ";
    why += std::to_string(rules.size());
    why += " cgroup rules";
    return Error::text(why);
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    in.nodes.push_back({std::move(devices[i]), std::move(rules[i])});
  }
  return in;
}

Result<Injection> addDevice(std::string_view value) {
  oci::Spec spec;
  spec.process.emplace();
  spec.process->env.push_back(std::string(kVisibleDevicesName) + "=" + std::string(value));
  return addDevice(spec);
}

Result<DeviceMap> deviceMap(bool scope) {
  Result<std::string> text = ask(kDeviceMap, scope ? "1" : "0");
  if (!text) return text.error();
  try {
    return mapFromJson(nlohmann::json::parse(*text));
  } catch (const nlohmann::json::exception& e) {
    return Error::text(std::string("library session: reading the device map: ") + e.what());
  }
}

Result<Inventory> inventory() {
  Result<std::string> text = ask(kInventory, "");
  if (!text) return text.error();
  try {
    nlohmann::json answer = nlohmann::json::parse(*text);
    return Inventory{mapFromJson(answer.at("map")),
                     answer.at("busIds").get<std::vector<std::string>>()};
  } catch (const nlohmann::json::exception& e) {
    return Error::text(std::string("library session: reading the inventory: ") + e.what());
  }
}

}  // namespace jcr::session
