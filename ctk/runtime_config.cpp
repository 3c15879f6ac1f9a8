// Placeholder until the engine registration lands: the subcommand exists so the tool links.
#include <cstdio>

#include "command.hpp"

namespace jcr::ctk {

Command addRuntimeCommand(CLI::App& parent) {
  CLI::App* app = parent.add_subcommand("runtime", "Register the shim with a container engine");
  return {app, [] {
            std::fputs("jentor-ctk runtime: not built yet\n", stderr);
            return 2;
          }};
}

}  // namespace jcr::ctk
