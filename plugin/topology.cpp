/*
 * Looks up a PCI device's NUMA node in sysfs, lower-casing the bus id to match its directory name.
 */
#include "plugin/topology.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace plugin {

std::optional<int64_t> numaNode(const std::string& sysfsRoot, const std::string& busId) {
  // A slash would lead the path out of bus/pci/devices, so such an id gives none.
  if (busId.empty() || busId.find('/') != std::string::npos) return std::nullopt;
  std::string id = busId;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::ifstream in(sysfsRoot + "/bus/pci/devices/" + id + "/numa_node");
  int64_t node = -1;
  if (!(in >> node) || node < 0) return std::nullopt;
  return node;
}

}  // namespace plugin
