#include "core/host/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// The caller's end of the session server's channel; -1 while there is no server.
int serverChannel = -1;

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
  if (Status s = jtml::Init(); !s) return s.error();
  Result<std::vector<jtml::jtmlJX300CardInfo>> cards = jtml::GetDeviceInfoList();
  Result<DeviceMap> map = cards ? buildDeviceMap(*cards, true) : Result<DeviceMap>(cards.error());
  (void)jtml::Shutdown();
  if (!map) return map.error();
  nlohmann::json busIds = nlohmann::json::array();
  // A bus id cut inside a character by its field loses that character: it stays valid text.
  for (const auto& c : *cards)
    busIds.push_back(std::string(wholeCharacters(jtml::fieldText(c.pciInfo.busId))));
  return nlohmann::json{{"map", mapJson(*map)}, {"busIds", busIds}}.dump();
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

// Runs the request in a child forked here and returns its answer.
Result<std::string> isolated(const std::string& request) {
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
  Status read = readAll(p[0], text);
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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
      std::string request;
      if (Status s = readAll(fd, request); !s)
        answer(fd, Error::text("library session: reading the request: " + s.error().message()));
      Result<std::string> r = isolated(request);
      answer(fd, r);
    }
    if (pid < 0) {
      std::string why = Error::withErrno("library session server: fork", errno).message();
      (void)writeAll(fd, std::string(1, kError) + why);
    }
    ::close(fd);
  }
}

// Sends the request to the session server and returns its answer.
Result<std::string> throughServer(const std::string& request) {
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
  if (sent != 1) {
    ::close(sv[0]);
    return Error::withErrno(
        "library session: handing the request to the session server (it has ended: restart the "
        "program)",
        e);
  }
  Status wrote = writeAll(sv[0], request);
  ::shutdown(sv[0], SHUT_WR);
  std::string text;
  Status read = readAll(sv[0], text);
  ::close(sv[0]);
  if (!wrote)
    return Error::text("library session: sending the request: " + wrote.error().message());
  if (!read) return Error::text("library session: reading the answer: " + read.error().message());
  return fromAnswer(text);
}

Result<std::string> ask(char kind, std::string_view arg) {
  std::string request(1, kind);
  request += arg;
  return serverChannel >= 0 ? throughServer(request) : isolated(request);
}

}  // namespace

Status startServer() {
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
  serverChannel = sv[0];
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
