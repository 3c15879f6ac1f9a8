/*
 * Runs each library-using question in a forked child and carries the answer back over a pipe as
 * one status byte followed by a text. isolated does the pipe, fork and wait. The other functions
 * put their work into it, serialize the result in the child as spec JSON, a JSON array or
 * newline-terminated lines, and rebuild it in the parent. Only text crosses the pipe, so objects
 * the child built, such as library handles, do not reach the parent.
 */
#include "session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bundle.hpp"
#include "inject.hpp"
#include "jtml.hpp"
#include "logging.hpp"
#include "oci/codec.hpp"

namespace jcr::session {
namespace {

// The child's answer on the pipe: one status byte, then the text.
constexpr char kValue = 'v';
constexpr char kError = 'e';

// Sends the status byte and the value or error text, then ends the child with _exit(0) so it never
// returns into the caller's code or runs exit handlers. A failed write leaves the parent with a
// short or empty answer.
[[noreturn]] void answer(int fd, const Result<std::string>& r) {
  std::string out(1, r.ok() ? kValue : kError);
  out += r.ok() ? *r : r.error().message();
  (void)writeAll(fd, out);
  _exit(0);
}

// A spec holding nothing but the given device entries and rules, for the trip through the pipe.
oci::Spec carrier(const Injection& in) {
  oci::Spec s;
  s.linux.emplace();
  s.linux->devices = in.devices;
  s.linux->resources.emplace();
  s.linux->resources->devices = in.rules;
  return s;
}

}  // namespace

Result<std::string> isolated(const std::function<Result<std::string>()>& work) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::withErrno("library session: pipe", errno);
  pid_t pid;
  {
    // Callers may be threads of a server: no other thread of ours may be inside the time-zone
    // code while the child is made, or the child's first log line waits forever.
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
    // The child's standard error goes to /dev/null; if that open fails, the child keeps the one it
    // inherited.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    Result<std::string> r = Error::text("no answer");
    // Only std::exception is caught. Anything else thrown ends the child through std::terminate,
    // which the parent sees as a signal.
    try {
      r = work();
    } catch (const std::exception& e) {
      r = Error::text(e.what());
    }
    answer(p[1], r);
  }
  ::close(p[1]);
  std::string text;
  // readAll ends only when every write end is closed: the parent's was closed just before, and the
  // child's closes when the child exits.
  Status read = readAll(p[0], text);
  ::close(p[0]);
  int status = 0;
  // waitpid is retried on EINTR. The signal check comes before the read error, because a crash
  // best explains a broken or empty answer.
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
  if (text.empty()) return Error::text("library session: the child process gave no answer");
  // Example: the child writes vabc and the parent returns abc; eboom becomes the error boom.
  if (text[0] == kError) return Error::text(text.substr(1));
  return text.substr(1);
}

Result<Injection> addDevice(const oci::Spec& spec) {
  Result<std::string> text = isolated([&]() -> Result<std::string> {
    oci::Spec copy = spec;
    // The counts taken before the call mark where the appended tail starts. Example: 2 devices and
    // 1 rule before, and 4 and 3 after, give the devices from index 2 and the rules from index 1.
    size_t devices = copy.linux ? copy.linux->devices.size() : 0;
    size_t rules = copy.linux && copy.linux->resources ? copy.linux->resources->devices.size() : 0;
    if (Status s = jcr::addDevice(copy); !s) return s.error();
    Injection added;
    if (copy.linux) {
      const auto& d = copy.linux->devices;
      added.devices.assign(d.begin() + static_cast<ptrdiff_t>(devices), d.end());
      if (copy.linux->resources) {
        const auto& r = copy.linux->resources->devices;
        added.rules.assign(r.begin() + static_cast<ptrdiff_t>(rules), r.end());
      }
    }
    return oci::encode(carrier(added));
  });
  if (!text) return text.error();
  // The parent decodes the carrier and takes its lists; an absent linux section gives an empty
  // Injection.
  Result<oci::Spec> spec2 = oci::decode(*text);
  if (!spec2) return Error::text("library session: reading the answer: " + spec2.error().message());
  Injection in;
  if (spec2->linux) {
    in.devices = std::move(spec2->linux->devices);
    if (spec2->linux->resources) in.rules = std::move(spec2->linux->resources->devices);
  }
  return in;
}

Result<Injection> addDevice(std::string_view value) {
  oci::Spec spec;
  spec.process.emplace();
  // Builds NAME=value, which getValueByKey splits at the first '='.
  spec.process->env.push_back(std::string(kVisibleDevicesName) + "=" + std::string(value));
  return addDevice(spec);
}

Result<DeviceMap> deviceMap(bool scope) {
  Result<std::string> text = isolated([&]() -> Result<std::string> {
    Result<DeviceMap> map = getDeviceMap(scope);
    if (!map) return map.error();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, d] : *map) {
      out.push_back({{"id", id},
                     {"UUID", d.UUID},
                     {"CardType", d.CardType},
                     {"DeviceID", d.DeviceID},
                     {"DieID", d.DieID},
                     {"Paths", d.Paths},
                     {"Model", d.Model}});
    }
    return out.dump();
  });
  if (!text) return text.error();
  DeviceMap map;
  try {
    // parse, at() on a missing member and get() on a wrong type all throw nlohmann::json
    // exceptions, which become an error here instead of ending the process.
    for (const nlohmann::json& e : nlohmann::json::parse(*text)) {
      jtml::Device& d = map[e.at("id").get<std::string>()];
      d.UUID = e.at("UUID").get<std::string>();
      d.CardType = e.at("CardType").get<std::string>();
      d.DeviceID = e.at("DeviceID").get<int>();
      d.DieID = e.at("DieID").get<int>();
      d.Paths = e.at("Paths").get<std::vector<std::string>>();
      d.Model = e.at("Model").get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::text(std::string("library session: reading the device map: ") + e.what());
  }
  return map;
}

Result<std::vector<std::string>> busIds() {
  Result<std::string> text = isolated([]() -> Result<std::string> {
    if (Status s = jtml::Init(); !s) return s.error();
    // Shutdown runs before the list result is checked, so the library is shut down after a failed
    // listing as well.
    Result<std::vector<jtml::jtmlJX300CardInfo>> cards = jtml::GetDeviceInfoList();
    (void)jtml::Shutdown();
    if (!cards) return cards.error();
    std::string out;
    for (const auto& c : *cards) out += jtml::fieldText(c.pciInfo.busId) + "\n";
    return out;
  });
  if (!text) return text.error();
  std::vector<std::string> ids;
  // Only newline-terminated pieces are taken: a\nb\n gives a and b, and an empty answer gives no
  // ids.
  for (size_t at = 0, nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
    ids.push_back(text->substr(at, nl - at));
  }
  return ids;
}

}  // namespace jcr::session
