// libFuzzer target: arbitrary bytes as each engine's configuration file (Docker's daemon.json,
// containerd's config.toml, podman's containers.conf, CRI-O's crio.conf), through configure and
// remove. Each answers a text or an error, never a crash; a configured text configures to itself
// again, and the runtime can be removed from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctk/engines/engines.hpp"

namespace {

using namespace jcr::ctk::engines;

[[noreturn]] void fail(const char* engine, const char* what, std::string_view a,
                       std::string_view b) {
  std::fprintf(stderr, "%s: %s:\n%.*s\n---\n%.*s\n", engine, what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

struct Engine {
  const char* name;
  jcr::Result<std::string> (*configure)(std::string_view, const Registration&);
  jcr::Result<std::string> (*remove)(std::string_view, std::string_view);
};

constexpr Engine kEngines[] = {
    {"docker", configureDocker, removeDocker},
    {"containerd", configureContainerd, removeContainerd},
    {"podman", configurePodman, removePodman},
    {"crio", configureCrio, removeCrio},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const Registration r{"jentor", "/usr/bin/jentor-container-runtime", size % 2 == 1, false};
  for (const Engine& e : kEngines) {
    (void)e.remove(input, r.name);
    jcr::Result<std::string> once = e.configure(input, r);
    if (!once) continue;
    jcr::Result<std::string> twice = e.configure(*once, r);
    if (!twice) fail(e.name, "its own output refused", *once, twice.error().message());
    if (*twice != *once) fail(e.name, "a second configure changed the text", *once, *twice);
    jcr::Result<std::string> removed = e.remove(*once, r.name);
    if (!removed)
      fail(e.name, "remove refused the configured text", *once, removed.error().message());
  }
  return 0;
}
