// jentor-ctk cdi generate: the CDI spec of this host's devices, on standard output or into a file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/base/file.hpp"
#include "core/host/cdi.hpp"
#include "core/host/cdi_file.hpp"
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

// What the CDI spec left out, one note a line on standard error.
void tell(const std::vector<cdi::Omission>& omitted) {
  for (const cdi::Omission& o : omitted) {
    std::fprintf(stderr, "jentor-ctk cdi generate: %s\n", cdi::describe(o).c_str());
  }
}

// Standard output and error are written through the open descriptors, as for "-": reopening their
// /dev names would restart an appended file, and replacing them would replace the links.
std::FILE* standardStream(const std::string& output) {
  if (output == "-" || output == "/dev/stdout") return stdout;
  return output == "/dev/stderr" ? stderr : nullptr;
}

int generate(const Options& o) {
  std::FILE* stream = standardStream(o.output);
  struct stat st;
  // Only a regular file, or none, is replaced; a device, a FIFO or a terminal is written to.
  const bool file = !stream && !(::stat(o.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
  Result<cdi::Format> byName = cdi::fileFormat(o.output);
  if (file && !byName) return fail("cdi generate", byName.error());
  const cdi::Format format = !o.format.empty() ? chosen(o.format)
                             : byName          ? *byName
                                               : cdi::Format::Json;
  if (file) {
    Result<std::vector<cdi::Omission>> omitted = cdi::writeSpec(o.output, format);
    if (!omitted) return fail("cdi generate", omitted.error());
    tell(*omitted);
    // Another file of the kind beside it makes engines refuse both.
    size_t slash = o.output.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : o.output.substr(0, slash);
    for (const cdi::SpecFile& f : findSpecs({dir.empty() ? "/" : dir}).specs) {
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
  const std::string text = cdi::render(*spec, format);
  if (stream && !put(stream, text)) {
    return fail("cdi generate",
                Error::withErrno(
                    stream == stdout ? "write standard output" : "write standard error", errno));
  }
  if (!stream) {
    if (Status s = writeStream(o.output, text); !s) return fail("cdi generate", s.error());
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
                  "The file to write, named *.json or *.yaml (replaced whole, mode 0644); a "
                  "device, FIFO or terminal, written to as it is; or - for standard output")
      ->capture_default_str();
  gen->add_option("--format", o->format,
                  "json or yaml (default: yaml for a name ending in .yaml, json otherwise)")
      ->check(CLI::IsMember({"json", "yaml"}));
  return {app, [o] { return generate(*o); }};
}

}  // namespace jcr::ctk
