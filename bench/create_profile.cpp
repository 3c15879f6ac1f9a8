// One create, stage by stage: the minor page faults (getrusage) and the time of each stage of the
// shim's create path, run in this process with the shim's own functions and link options, then the
// shim itself on the same config.json for the total. The exec stage (runc's loading and its own
// run, plus the shim's exit) is what the total has beyond the stages measured here.
//
//   create_profile SHIM BUNDLE      (prints a table; BUNDLE/config.json is put back at the end)
//
// Run it where the shim would run: the settings file, the debug log, PATH leading to a runc (a
// stand-in that exits at once), and the management library when the config asks for devices.
// bench/faults.sh runs it on its simulated host.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/base/logging.hpp"
#include "core/devices/inject.hpp"
#include "core/oci/bundle.hpp"
#include "core/oci/codec.hpp"
#include "shim/settings.hpp"

namespace {

struct Mark {
  long faults;
  double ms;
};

Mark now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ru.ru_minflt,
          static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6};
}

long totalFaults = 0;
double totalMs = 0;

void row(const char* stage, Mark from, Mark to) {
  totalFaults += to.faults - from.faults;
  totalMs += to.ms - from.ms;
  std::printf("%-12s %8ld %10.3f\n", stage, to.faults - from.faults, to.ms - from.ms);
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "create_profile: %s: %s\n", what, detail.c_str());
  std::exit(1);
}

// Copies the file inside the kernel, so that keeping the original costs this process no faults.
void copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open", from + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) fail("stat", from + ": " + std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) fail("create", to + ": " + std::strerror(errno));
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(left));
    if (n <= 0) fail("copy", from + " to " + to + ": " + std::strerror(n < 0 ? errno : EIO));
    left -= n;
  }
  ::close(in);
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  const Mark start = now();
  if (argc != 3) {
    std::fprintf(stderr, "usage: create_profile SHIM BUNDLE\n");
    return 2;
  }
  const std::string shim = argv[1], bundle = argv[2];
  const std::string path = bundle + "/config.json", saved = bundle + "/.config.json.profile";
  copyFile(path, saved);
  std::printf("%-12s %8s %10s\n", "stage", "faults", "ms");
  // Before main: loading, relocation and static initialisers. Its time is not known from inside;
  // the exec row carries it.
  totalFaults = start.faults;
  std::printf("%-12s %8ld %10s\n", "start-up", start.faults, "-");

  Mark a = now();
  jcr::Result<jcr::config> cfg = jcr::getConfig();
  if (!cfg) fail("settings", cfg.error().message());
  jcr::Result<int> logFd = jcr::openDebugLog(cfg->debugFilePath);
  if (!logFd) fail("debug log", logFd.error().message());
  jcr::setFileLogger(*logFd);
  Mark b = now();
  row("settings", a, b);

  jcr::Result<jcr::SpecFile> file = jcr::openSpecFile(path);
  if (!file) fail("open", file.error().message());
  jcr::Result<jcr::SpecText> text = jcr::readSpecText(*file);
  if (!text) fail("read", text.error().message());
  a = now();
  row("read", b, a);

  // As the shim does: the model's strings refer to the text, which stays until the end.
  jcr::Result<oci::Spec> spec = oci::decodeBorrowing(text->view());
  if (!spec) fail("decode", spec.error().message());
  b = now();
  row("decode", a, b);

  if (jcr::Status s = jcr::addDevice(*spec); !s) fail("inject", s.error().message());
  a = now();
  row("inject", b, a);

  // The text goes into the new file piece by piece, as the shim writes it: one stage.
  if (auto f = jcr::replaceSpecFile(
          *file, path, [&spec](const oci::TextSink& w) { return oci::encode(*spec, w); })) {
    fail("encode+write", f->error.message());
  }
  b = now();
  row("encode+write", a, b);

  // The shim itself on the original config.json: every stage above, then the exec of runc.
  if (::rename(saved.c_str(), path.c_str()) != 0)
    fail("rename", saved + ": " + std::strerror(errno));
  copyFile(path, saved);
  const Mark beforeShim = now();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork", std::strerror(errno));
  if (pid == 0) {
    ::execl(shim.c_str(), shim.c_str(), "create", "--bundle", bundle.c_str(), "profiled",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) fail("wait", std::strerror(errno));
  const Mark afterShim = now();
  if (::rename(saved.c_str(), path.c_str()) != 0)
    fail("rename", saved + ": " + std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("shim", "create did not exit with 0");

  const double shimMs = afterShim.ms - beforeShim.ms;
  std::printf("%-12s %8ld %10.3f\n", "exec", ru.ru_minflt - totalFaults, shimMs - totalMs);
  std::printf("%-12s %8ld %10.3f\n", "total", ru.ru_minflt, shimMs);
  return 0;
}
