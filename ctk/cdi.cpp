// jentor-ctk cdi generate: the CDI spec of this host's devices, on standard output or into a file.
#include <cerrno>

#include "core/host/cdi.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

struct Options {
  std::string output = "-";
  std::string format;  // "json", "yaml", or empty: from the output file's name
};

cdi::Format formatOf(const Options& o) {
  if (!o.format.empty()) return o.format == "yaml" ? cdi::Format::Yaml : cdi::Format::Json;
  bool yaml = o.output.ends_with(".yaml") || o.output.ends_with(".yml");
  return yaml ? cdi::Format::Yaml : cdi::Format::Json;
}

int generate(const Options& o) {
  cdi::Format format = formatOf(o);
  if (o.output != "-") {
    Status s = cdi::writeSpec(o.output, format);
    return s ? 0 : fail("cdi generate", s.error());
  }
  Result<std::string> text = cdi::specText(format);
  if (!text) return fail("cdi generate", text.error());
  if (!put(stdout, *text)) {
    return fail("cdi generate", Error::withErrno("write standard output", errno));
  }
  return 0;
}

}  // namespace

Command addCdiCommand(CLI::App& parent) {
  CLI::App* app = parent.add_subcommand("cdi", "Container Device Interface (CDI) specs");
  app->require_subcommand(1);
  CLI::App* gen = app->add_subcommand(
      "generate",
      "Write the CDI spec of this host's devices (kind jentor.com/device): one device per card, "
      "per die and \"all\", each with the nodes and cgroup rules a create gives that identifier");
  auto o = std::make_shared<Options>();
  gen->add_option("--output,-o", o->output,
                  "The file to write (replaced whole, mode 0644), or - for standard output")
      ->capture_default_str();
  gen->add_option("--format", o->format,
                  "json or yaml (default: yaml for a .yaml or .yml file, json otherwise)")
      ->check(CLI::IsMember({"json", "yaml"}));
  return {app, [o] { return generate(*o); }};
}

}  // namespace jcr::ctk
