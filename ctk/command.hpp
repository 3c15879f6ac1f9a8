// jentor-ctk's commands. Each command file adds its subcommand (with options bound to its own
// state) to the application and returns how to run it once the command line has chosen it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace jcr::ctk {

// Runs a parsed command and returns the process's exit status.
using Run = std::function<int()>;

struct Command {
  CLI::App* app;  // the subcommand; the entry runs `run` when it was given
  Run run;
};

Command addListCommand(CLI::App& parent);     // list.cpp
Command addExplainCommand(CLI::App& parent);  // explain.cpp
Command addCdiCommand(CLI::App& parent);      // cdi.cpp: cdi generate
Command addRuntimeCommand(CLI::App& parent);  // runtime_config.cpp: runtime configure|remove

}  // namespace jcr::ctk
