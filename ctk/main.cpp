// jentor-ctk: the cards and nodes of this host, what a create would add for a value, the CDI spec,
// and the shim's registration with container engines.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "core/base/version.hpp"
#include "ctk/command.hpp"

int main(int argc, char** argv) {
  CLI::App app{
      "jentor-ctk: inspect Jentor accelerator cards for containers and wire them into engines",
      "jentor-ctk"};
  app.set_version_flag("--version", std::string("jentor-ctk ") + jcr::kVersion);
  app.require_subcommand(1);
  std::vector<jcr::ctk::Command> commands = {
      jcr::ctk::addListCommand(app),
      jcr::ctk::addExplainCommand(app),
      jcr::ctk::addCdiCommand(app),
      jcr::ctk::addRuntimeCommand(app),
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (const jcr::ctk::Command& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  return 2;
}
