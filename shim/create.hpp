// The create path: read the bundle's config.json (or crun's --config file), inject the devices,
// replace the file with the new text, then hand over to the runtime.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/settings.hpp"
#include "core/oci/codec.hpp"
#include "shim/args.hpp"

namespace jcr {

// A failed step of the create path: the error exit's context text and the error.
struct StepFailure {
  std::string context;
  Error error;
};

// The working directory: $PWD when it is absolute and names the same directory as ".",
// otherwise the kernel's answer.
Result<std::string> workingDirectory();

// How the runtime in use finds and reads the config file.
struct SpecReading {
  // crun's --config FILE: FILE (from the working directory when relative) instead of the
  // bundle's config.json, unless FILE is "config.json" itself.
  bool hasConfigFile = false;
  std::string configFile;
  // What the rewrite leaves out: runc reads as the reference does; crun tells a member written
  // empty from an absent one.
  oci::Omit omit = oci::Omit::empty;
};

// The path of the config file the runtime reads: <bundle>/config.json (the working directory
// when bundleDirPath is empty), or crun's --config file.
Result<std::string> specPath(std::string_view bundleDirPath, const SpecReading& reading);

// Every step of the rewrite of the config file (specPath), up to and including the replacement;
// the devices are those the container requests under the settings' policy, and the management
// library has the settings' time limit. Nothing on success.
std::optional<StepFailure> rewriteBundleSpec(std::string_view bundleDirPath,
                                             const config& settings = {},
                                             const SpecReading& reading = {});

// Writes the runtime record of the container (record.hpp); a container id that can name no
// record, or no place for records (no XDG_RUNTIME_DIR for a user), is logged and skipped.
Status recordRuntime(std::string_view root, std::string_view id, const std::string& runtimePath);

// The create path as the entry runs it: the rewrite, the runtime record, then the hand-off to the
// runtime at runtimePath; any failure ends the process through the error exit.
[[noreturn]] void createContainer(const args& a, const config& settings, const SpecReading& reading,
                                  const std::string& runtimePath,
                                  std::span<const char* const> argv);

}  // namespace jcr
