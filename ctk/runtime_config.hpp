// `jentor-ctk runtime configure|remove`: registers the shim with a container engine, or takes it
// out again, by editing the engine's configuration file. It never restarts an engine; it prints the
// command that would.
#pragma once

#include <ostream>
#include <string>

namespace jcr::ctk {

struct RuntimeOptions {
  std::string engine;  // docker, containerd, podman or crio
  std::string config;  // the file to edit; empty: the engine's usual file
  std::string name = "jentor";
  std::string path = "/usr/bin/jentor-container-runtime";
  bool setAsDefault = false;
  bool unsetAsDefault = false;  // configure: the default stops being this runtime
  bool dryRun = false;
};

// The shim beside this program (/proc/self/exe's directory) when it is there, else
// /usr/bin/jentor-container-runtime: the default of `runtime configure --path`.
std::string defaultShimPath();

// The engine's usual file, e.g. /etc/docker/daemon.json; empty for an unknown engine.
std::string defaultConfigPath(const std::string& engine);

// Runs `runtime configure` (configure=true) or `runtime remove`: reports on `out`, errors on `err`,
// and returns the exit status (0 done or nothing to do, 1 failed; the file is then unchanged).
int runRuntime(const RuntimeOptions& o, bool configure, std::ostream& out, std::ostream& err);

}  // namespace jcr::ctk
