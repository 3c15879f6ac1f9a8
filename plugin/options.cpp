/*
 * Turns the command line into Options with CLI11 and maps the chosen resource and strategy to the
 * names the plugin advertises and logs. parseOptions binds each option to an Options field or a
 * local, lets CLI11 check choices and ranges, then applies the checks left over: non-empty paths,
 * a CDI spec file format, and sharing flags that need replicas. Only after these pass are the
 * strings turned into enums and the counts into durations.
 */
#include "plugin/options.hpp"

#include <CLI/CLI.hpp>
#include <utility>

#include "core/host/cdi.hpp"
#include "core/host/cdi_file.hpp"
#include "core/host/labels.hpp"
#include "core/host/option_checks.hpp"

namespace plugin {

using jcr::options::millisecondsIn;
using jcr::options::oneOf;

std::string resourceName(Resource r) {
  // Any value other than card names the die resource.
  return r == Resource::card ? "jentor.com/card" : "jentor.com/die";
}

std::string advertisedName(const Options& o) {
  // Card with --rename-shared gives jentor.com/card.shared; without it the name is unchanged.
  return resourceName(o.resource) + (o.renameShared ? ".shared" : "");
}

std::string socketName(Resource r) {
  return r == Resource::card ? "jentor-card.sock" : "jentor-die.sock";
}

std::string strategyName(Strategy s) {
  switch (s) {
    case Strategy::env:
      return "env";
    case Strategy::cdi:
      return "cdi";
    case Strategy::deviceSpecs:
      return "device-specs";
    case Strategy::volumeMounts:
      return "volume-mounts";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string usage() {
  return "Usage: jentor-device-plugin [options]\n"
         "Advertises the host's Jentor cards (or dies) to the kubelet and answers its Allocate "
         "calls.\n\n"
         "  --resource card|die       resource jentor.com/card (default) or jentor.com/die\n"
         "  --strategy env|cdi|device-specs|volume-mounts\n"
         "                            Allocate answer: JENTOR_VISIBLE_DEVICES for the shim "
         "(default),\n"
         "                            CDI device names, the device nodes themselves, or mounts\n"
         "                            on /var/run/jentor-container-devices/<ID> for the shim\n"
         "  --socket-dir DIR          kubelet device plugin directory "
         "(default /var/lib/kubelet/device-plugins)\n"
         "  --sysfs-root DIR          where NUMA nodes of PCI devices are read (default /sys)\n"
         "  --cdi-spec FILE           CDI spec written by the cdi strategy "
         "(default /etc/cdi/jentor.json)\n"
         "  --nfd-features-file FILE  node labels for node-feature-discovery, written whenever "
         "the\n"
         "                            inventory changes and removed at stop; empty: none (default\n"
         "                            /etc/kubernetes/node-feature-discovery/features.d/jentor)\n"
         "  --interval MS             inventory and health check interval in milliseconds "
         "(default 2000)\n"
         "  --library-timeout MS      time limit of one management library call in milliseconds "
         "(default 10000)\n"
         "  --replicas N              advertise each device N times (2 to 64) as <ID>::<k>, for\n"
         "                            containers that share it, with no isolation between them\n"
         "                            (default 1: not shared)\n"
         "  --rename-shared           with --replicas: advertise <resource>.shared\n"
         "  --fail-requests-greater-than-one\n"
         "                            with --replicas: refuse a container that asks for more\n"
         "                            than one replica\n"
         "  --help, --version\n";
}

jcr::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::string resource = "card";
  std::string strategy = "env";
  // The counts start from the defaults (2000 and 10000 ms), so an option left out keeps its
  // default when converted back below.
  auto ms = o.interval.count();
  CLI::App app;
  // Called with no arguments it removes CLI11's own help flag, which would otherwise end parsing
  // to print help.
  app.set_help_flag();  // --help is a value of Options: main prints usage()
  app.allow_extras();   // reported below, naming the first of them
  app.add_flag("-h,--help", o.help);
  app.add_flag("--version", o.version);
  // oneOf rejects any other value before the string is mapped to the enum below.
  app.add_option("--resource", resource)->check(oneOf({"card", "die"}));
  app.add_option("--strategy", strategy)
      ->check(oneOf({"env", "cdi", "device-specs", "volume-mounts"}));
  app.add_option("--socket-dir", o.socketDir);
  app.add_option("--sysfs-root", o.sysfsRoot);
  app.add_option("--cdi-spec", o.cdiSpec);
  // "--nfd-features-file=" and "--nfd-features-file ''" both turn the file off.
  app.add_option("--nfd-features-file", o.nfdFeaturesFile)->expected(0, 1);
  auto limit = o.libraryTimeout.count();
  // Accepted between 10 ms and 10 minutes; the library limit below starts at 100 ms.
  app.add_option("--interval", ms)->check(millisecondsIn(10, 600000));
  app.add_option("--library-timeout", limit)->check(millisecondsIn(100, 600000));
  app.add_option("--replicas", o.replicas)
      ->check(jcr::options::numberIn(1, jcr::labels::kMaxReplicas, "whole number"));
  app.add_flag("--rename-shared", o.renameShared);
  app.add_flag("--fail-requests-greater-than-one", o.failRequestsGreaterThanOne);
  // A failed parse returns its error unchanged.
  if (jcr::Status s = jcr::options::parse(app, args); !s) return s.error();
  // The pairs hold references, so the loop sees the parsed values: --socket-dir '' gives "option
  // --socket-dir needs a non-empty value".
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"--socket-dir", o.socketDir},
        {"--sysfs-root", o.sysfsRoot},
        {"--cdi-spec", o.cdiSpec}})
    if (value.empty())
      return jcr::Error::text(std::string("option ") + name + " needs a non-empty value");
  // Engines read only *.json and *.yaml spec files.
  if (jcr::Result<jcr::cdi::Format> f = jcr::cdi::fileFormat(o.cdiSpec); !f)
    return jcr::Error::text("option --cdi-spec: " + f.error().message());
  // With --replicas left at 1, --rename-shared alone is refused with a message naming it.
  if (o.replicas < 2)
    for (const auto& [name, set] :
         {std::pair<const char*, bool>{"--rename-shared", o.renameShared},
          {"--fail-requests-greater-than-one", o.failRequestsGreaterThanOne}})
      if (set)
        return jcr::Error::text(std::string("option ") + name +
                                " applies only to shared devices: give --replicas 2 or more");
  o.resource = resource == "die" ? Resource::die : Resource::card;
  // The value has passed oneOf, so only env itself reaches the last branch.
  o.strategy = strategy == "cdi"             ? Strategy::cdi
               : strategy == "device-specs"  ? Strategy::deviceSpecs
               : strategy == "volume-mounts" ? Strategy::volumeMounts
                                             : Strategy::env;
  // Stored as durations only here, after every check has passed.
  o.interval = std::chrono::milliseconds(ms);
  o.libraryTimeout = std::chrono::milliseconds(limit);
  return o;
}

}  // namespace plugin
