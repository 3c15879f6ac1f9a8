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
Command addLabelsCommand(CLI::App& parent);   // labels.cpp
Command addConfigCommand(CLI::App& parent);   // config.cpp: config show|set|check
// Under the cdi command: cdi list (cdi_list.cpp), cdi validate (cdi_validate.cpp).
Command addCdiListCommand(CLI::App& cdi);
Command addCdiValidateCommand(CLI::App& cdi);

// --json and --format json|table: how list and explain print (json true: JSON).
inline void addFormatOptions(CLI::App* app, bool& json) {
  CLI::Option* flag = app->add_flag("--json", json, "Print JSON for scripts (as --format json)");
  app->add_option_function<std::string>(
         "--format", [&json](const std::string& f) { json = f == "json"; },
         "table (the default) or json")
      ->check(CLI::IsMember({"table", "json"}))
      ->excludes(flag);
}

}  // namespace jcr::ctk
