// The device plugin's command line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/host/labels.hpp"

namespace plugin {

enum class Resource { card, die };
enum class Strategy { env, cdi, deviceSpecs, volumeMounts };

struct Options {
  Resource resource = Resource::card;
  Strategy strategy = Strategy::env;
  std::string socketDir = "/var/lib/kubelet/device-plugins";
  std::string sysfsRoot = "/sys";                // where the PCI devices' NUMA nodes are read
  std::string cdiSpec = "/etc/cdi/jentor.json";  // written by the cdi strategy
  // node-feature-discovery's local feature file with the node's labels; empty: none written
  std::string nfdFeaturesFile = jcr::labels::kDefaultFeatureFile;
  std::chrono::milliseconds interval{2000};         // how often the inventory and /dev are checked
  std::chrono::milliseconds libraryTimeout{10000};  // a library session's time limit
  // Sharing: each device advertised `replicas` times (1: not shared), as "<resource>.shared"
  // with renameShared; a container asking for more than one replica refused with
  // failRequestsGreaterThanOne.
  int replicas = 1;
  bool renameShared = false;
  bool failRequestsGreaterThanOne = false;
  bool help = false;
  bool version = false;
};

// "jentor.com/card" or "jentor.com/die".
std::string resourceName(Resource r);
// The resource the plugin registers: resourceName, with ".shared" under --rename-shared.
std::string advertisedName(const Options& o);
// The plugin's own socket file name in the socket directory.
std::string socketName(Resource r);
std::string strategyName(Strategy s);

// Parses argv[1...]. Unknown options and bad values are errors naming the option.
jcr::Result<Options> parseOptions(const std::vector<std::string>& args);

// The text of --help.
std::string usage();

}  // namespace plugin
