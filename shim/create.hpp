// The create path: read the bundle's config.json, inject the devices, replace the file with the
// new text, then hand over to runc.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/settings.hpp"
#include "core/oci/bundle.hpp"

namespace jcr {

// The working directory: $PWD when it is absolute and names the same directory as ".",
// otherwise the kernel's answer.
Result<std::string> workingDirectory();

// Every step of the rewrite of <bundle>/config.json (the working directory when bundleDirPath is
// empty), up to and including the replacement; the devices are those the container requests under
// the settings' policy, and the management library has the settings' time limit. Nothing on
// success.
std::optional<StepFailure> rewriteBundleSpec(std::string_view bundleDirPath,
                                             const config& settings = {});

// The create path as the entry runs it: the rewrite, then the hand-off to runc; any failure ends
// the process through the error exit.
[[noreturn]] void createContainer(std::string_view bundleDirPath, const config& settings,
                                  std::span<const char* const> argv);

}  // namespace jcr
