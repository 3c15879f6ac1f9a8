/*
 * Turns the driver's argument list into an Options value with CLI11 and checks it. Options bound
 * straight to fields are written by the parser, while granularity, the two intervals and the node
 * name go through locals that reach `o` only after every check has passed. When --help or
 * --version is set, the value is returned before any check, so neither needs a node name.
 * `dnsSubdomain` validates both the node name and the driver name, and the socket-length check
 * uses the paths Options derives from the directories and the driver name.
 */
#include "dra/options.hpp"

#include <sys/un.h>

#include <CLI/CLI.hpp>
#include <utility>

#include "core/host/option_checks.hpp"

namespace dra {

using jcr::options::millisecondsIn;
using jcr::options::oneOf;

// The defaults in this text are written out separately from the initialisers in Options, so
// changing a default means changing both.
std::string usage() {
  return "Usage: jentor-dra-driver --node-name NODE [options]\n"
         "The kubelet's DRA plugin for Jentor cards: prepares the cards or dies that the "
         "scheduler\n"
         "allocated to ResourceClaims on this node as CDI devices.\n\n"
         "  --driver-name NAME        DRA driver name (default jentor.com)\n"
         "  --node-name NODE          this node's name (default: $NODE_NAME; required)\n"
         "  --kubeconfig FILE         API server access (default: the in-cluster configuration)\n"
         "  --registry-dir DIR        kubelet plugin registry "
         "(default /var/lib/kubelet/plugins_registry)\n"
         "  --plugins-dir DIR         kubelet plugins directory; the driver's data directory is\n"
         "                            DIR/<driver name> (default /var/lib/kubelet/plugins)\n"
         "  --cdi-dir DIR             where the claims' CDI specs are written "
         "(default /var/run/cdi)\n"
         "  --granularity card|die    publish every card (default) or every die\n"
         "  --interval MS             inventory and health check interval in milliseconds "
         "(default 2000)\n"
         "  --library-timeout MS      time limit of one management library call in milliseconds "
         "(default 10000)\n"
         "  --help, --version\n";
}

// Walks the text label by label between dots. For example, "a.b-c" gives "a" (start 0, end 1),
// then "b-c" (start 2, end npos taken as 5), and then start becomes 6 and the loop ends.
bool dnsSubdomain(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  size_t start = 0;
  // `<=` rather than `<` lets a trailing dot produce one more, empty label, which is then refused:
  // "a." fails on the empty label at start 2.
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view label = text.substr(start, end - start);
    // Upper-case letters are not in `alnum`, so "Node1" fails. A label may hold 63 characters at
    // most, while `max` limits the whole text.
    if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back()))
      return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
    start = end + 1;
  }
  return true;
}

jcr::Result<Options> parseOptions(const std::vector<std::string>& args,
                                  const std::optional<std::string>& nodeNameEnv) {
  Options o;
  std::string granularity = "card";
  // Start from the Options defaults (2000 and 10000), so an option that is not given keeps them
  // when the counts are turned back into durations at the end.
  auto ms = o.interval.count();
  auto limit = o.libraryTimeout.count();
  // An optional, so "not given" can be told apart from "given as empty". `--node-name ""` still
  // takes precedence over NODE_NAME and then fails the empty check below.
  std::optional<std::string> nodeName;
  CLI::App app;
  app.set_help_flag();  // --help is a value of Options: main prints usage()
  app.allow_extras();   // reported below, naming the first of them
  app.add_flag("-h,--help", o.help);
  app.add_flag("--version", o.version);
  app.add_option("--driver-name", o.driverName);
  app.add_option("--node-name", nodeName);
  app.add_option("--kubeconfig", o.kubeconfig);
  app.add_option("--registry-dir", o.registryDir);
  app.add_option("--plugins-dir", o.pluginsDir);
  app.add_option("--cdi-dir", o.cdiDir);
  app.add_option("--granularity", granularity)->check(oneOf({"card", "die"}));
  app.add_option("--interval", ms)->check(millisecondsIn(10, 600000));
  app.add_option("--library-timeout", limit)->check(millisecondsIn(100, 600000));
  if (jcr::Status s = jcr::options::parse(app, args); !s) return s.error();
  if (o.help || o.version) return o;
  // The flag wins over the environment variable. With neither set, the name is empty and is
  // refused on the next line.
  o.nodeName = nodeName ? *nodeName : nodeNameEnv.value_or("");
  if (o.nodeName.empty())
    return jcr::Error::text(
        "option --node-name is required: give it, or set NODE_NAME (in a pod, from the "
        "downward API's spec.nodeName)");
  // The node name is the pool's name and the slices' spec.nodeName; the driver name is their
  // spec.driver, a DNS subdomain of at most 63 characters (dra-facts.md 2.1).
  if (!dnsSubdomain(o.nodeName))
    return jcr::Error::text("option --node-name: \"" + o.nodeName +
                            "\" is not a node name (a lower-case DNS subdomain)");
  if (!dnsSubdomain(o.driverName, 63))
    return jcr::Error::text("option --driver-name: \"" + o.driverName +
                            "\" is not a DRA driver name (a lower-case DNS subdomain of at most "
                            "63 characters)");
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"--registry-dir", o.registryDir},
        {"--plugins-dir", o.pluginsDir},
        {"--cdi-dir", o.cdiDir}})
    if (value.empty() || value.front() != '/')
      return jcr::Error::text(std::string("option ") + name + " needs an absolute path");
  // A unix socket's path must fit sockaddr_un (dra-facts.md 1.1: 108 bytes with the final 0).
  constexpr size_t kPathRoom = sizeof(sockaddr_un::sun_path) - 1;
  // Each pair holds its own copy of the derived path. With the defaults,
  // "/var/lib/kubelet/plugins_registry/jentor.com-reg.sock" is 53 bytes, well within the room.
  for (const auto& [name, path] :
       {std::pair<const char*, std::string>{"--registry-dir", o.registrationSocket()},
        {"--plugins-dir", o.serviceSocket()}})
    if (path.size() > kPathRoom)
      return jcr::Error::text(std::string("option ") + name + ": the socket " + path + " is " +
                              std::to_string(path.size()) + " bytes long, a unix socket's path " +
                              "holds at most " + std::to_string(kPathRoom) +
                              "; choose a shorter directory or driver name");
  // The oneOf check has already limited the text to "card" or "die", so any text other than "die"
  // means card.
  o.granularity = granularity == "die" ? Granularity::die : Granularity::card;
  o.interval = std::chrono::milliseconds(ms);
  o.libraryTimeout = std::chrono::milliseconds(limit);
  return o;
}

}  // namespace dra
