// The cdi strategy's CDI spec: the one `jentor-ctk cdi generate` writes, kept where --cdi-spec
// names it.
#pragma once

#include <string>

#include "plugin/options.hpp"

namespace plugin {

// Writes the CDI spec of the host's devices (the one `jentor-ctk cdi generate` writes) to
// --cdi-spec, as YAML when the name ends in .yaml, JSON for .json, creating its missing
// directories (0755); logs the CDI spec written and what it left out. Returns why it was not
// written, empty when it was. The cdi strategy runs it at start, whenever the inventory changes,
// and at every look while it fails (the devices are Unhealthy meanwhile).
std::string writeCdiSpec(const Options& options);

}  // namespace plugin
