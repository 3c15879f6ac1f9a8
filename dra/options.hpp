// The DRA driver's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace dra {

enum class Granularity { card, die };

struct Options {
  std::string driverName = "jentor.com";
  std::string nodeName;    // --node-name, else NODE_NAME; required
  std::string kubeconfig;  // empty: the in-cluster configuration
  std::string registryDir = "/var/lib/kubelet/plugins_registry";
  std::string pluginsDir = "/var/lib/kubelet/plugins";
  std::string cdiDir = "/var/run/cdi";
  Granularity granularity = Granularity::card;
  std::chrono::milliseconds interval{2000};         // how often the inventory and /dev are checked
  std::chrono::milliseconds libraryTimeout{10000};  // a library session's time limit
  bool help = false;
  bool version = false;

  // <plugins-dir>/<driver-name>: the service socket, the checkpoint.
  std::string dataDir() const { return pluginsDir + "/" + driverName; }
  // <data dir>/dra.sock, the endpoint given to the kubelet.
  std::string serviceSocket() const { return dataDir() + "/dra.sock"; }
  // <registry-dir>/<driver-name>-reg.sock, where the kubelet's plugin watcher finds the driver.
  std::string registrationSocket() const { return registryDir + "/" + driverName + "-reg.sock"; }
  // k8s.<driver-name>/claim: the CDI kind of the claims' devices.
  std::string cdiKind() const { return "k8s." + driverName + "/claim"; }
};

// Parses argv[1...]; nodeNameEnv is the NODE_NAME environment variable when set. Unknown options,
// bad values and a missing node name are errors naming the option.
jcr::Result<Options> parseOptions(const std::vector<std::string>& args,
                                  const std::optional<std::string>& nodeNameEnv);

// The text of --help.
std::string usage();

// Whether the text is a DNS subdomain (RFC 1123) of at most max characters: lower-case labels of
// letters, digits and '-', joined by '.', each beginning and ending with a letter or digit.
bool dnsSubdomain(std::string_view text, size_t max = 253);

}  // namespace dra
