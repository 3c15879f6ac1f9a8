// jentor-ctk cdi generate: the CDI spec of this host's devices, on standard output or into a file.
#include <cerrno>
#include <cstdio>

#include "core/host/cdi.hpp"
#include "ctk/cdi_list.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

struct Options {
  std::string output = "-";
  std::string format;  // "json", "yaml", or empty: from the output file's name
};

cdi::Format chosen(const std::string& format) {
  return format == "yaml" ? cdi::Format::Yaml : cdi::Format::Json;
}

// What the spec left out, one note a line on standard error.
void tell(const std::vector<cdi::Omission>& omitted) {
  for (const cdi::Omission& o : omitted) {
    std::fprintf(stderr, "jentor-ctk cdi generate: %s\n", cdi::describe(o).c_str());
  }
}

int generate(const Options& o) {
  if (o.output != "-") {
    Result<cdi::Format> byName = cdi::fileFormat(o.output);
    if (!byName) return fail("cdi generate", byName.error());
    Result<std::vector<cdi::Omission>> omitted =
        cdi::writeSpec(o.output, o.format.empty() ? *byName : chosen(o.format));
    if (!omitted) return fail("cdi generate", omitted.error());
    tell(*omitted);
    // Another file of the kind beside it makes engines refuse both.
    size_t slash = o.output.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : o.output.substr(0, slash);
    for (const SpecFile& f : findSpecs({dir.empty() ? "/" : dir}).specs) {
      if (f.path != dir + "/" + o.output.substr(slash + 1)) {
        std::fprintf(stderr,
                     "jentor-ctk cdi generate: warning: %s also holds the kind %s; engines "
                     "refuse a kind given twice: remove one of the two\n",
                     f.path.c_str(), std::string(cdi::kKind).c_str());
      }
    }
    return 0;
  }
  Result<cdi::Spec> spec = cdi::build();
  if (!spec) return fail("cdi generate", spec.error());
  if (!put(stdout, cdi::render(*spec, chosen(o.format)))) {
    return fail("cdi generate", Error::withErrno("write standard output", errno));
  }
  tell(spec->omitted);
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
                  "The file to write, named *.json or *.yaml (replaced whole, mode 0644), or - for "
                  "standard output")
      ->capture_default_str();
  gen->add_option("--format", o->format,
                  "json or yaml (default: yaml for a .yaml file, json otherwise)")
      ->check(CLI::IsMember({"json", "yaml"}));
  return {app, [o] { return generate(*o); }};
}

}  // namespace jcr::ctk
