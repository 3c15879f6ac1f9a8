// jentor-ctk: the cards and nodes of this host, what a create would add for a value, the CDI spec,
// the shim's registration with container engines, and the node labels.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/version.hpp"
#include "ctk/command.hpp"

namespace {

// Usage errors exit 2, as the device plugin's do.
constexpr int kUsage = 2;

// Follows the command words of the command line down the subcommands. A word that names none of
// them is a usage error that names the word (the parser would only say that a subcommand is
// required); "help" prints the help of the command it follows. -1: go on and parse.
int checkWords(CLI::App& app, int argc, char** argv) {
  CLI::App* at = &app;
  std::string path = "jentor-ctk";
  for (int i = 1; i < argc && !at->get_subcommands({}).empty(); ++i) {
    std::string word = argv[i];
    if (word.empty() || word.front() == '-') break;
    if (word == "help") {
      std::fputs(at->help().c_str(), stdout);
      return 0;
    }
    CLI::App* sub = nullptr;
    std::string names;
    for (CLI::App* s : at->get_subcommands({})) {
      if (s->get_name() == word) sub = s;
      names += (names.empty() ? "" : ", ") + s->get_name();
    }
    if (!sub) {
      std::fprintf(stderr, "%s: unknown command \"%s\" (use %s; see %s --help)\n", path.c_str(),
                   word.c_str(), names.c_str(), path.c_str());
      return kUsage;
    }
    at = sub;
    path += " " + word;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "jentor-ctk: inspect Jentor accelerator cards for containers and wire them into engines",
      "jentor-ctk"};
  app.set_version_flag("--version", jcr::versionLine("jentor-ctk"));
  app.require_subcommand(1);
  // cdi list and cdi validate are looked at before cdi, whose own run is cdi generate's.
  std::vector<jcr::ctk::Command> commands;
  commands.push_back(jcr::ctk::addListCommand(app));
  commands.push_back(jcr::ctk::addExplainCommand(app));
  commands.push_back(jcr::ctk::addLabelsCommand(app));
  jcr::ctk::Command cdi = jcr::ctk::addCdiCommand(app);
  commands.push_back(jcr::ctk::addCdiListCommand(*cdi.app));
  commands.push_back(jcr::ctk::addCdiValidateCommand(*cdi.app));
  commands.push_back(cdi);
  commands.push_back(jcr::ctk::addRuntimeCommand(app));
  commands.push_back(jcr::ctk::addConfigCommand(app));
  if (int rc = checkWords(app, argc, argv); rc >= 0) return rc;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse with status 0; everything else is a usage error.
    return app.exit(e) == 0 ? 0 : kUsage;
  }
  for (const jcr::ctk::Command& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  return kUsage;
}
