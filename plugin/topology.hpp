// The NUMA node of a PCI device, as sysfs reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plugin {

// <sysfsRoot>/bus/pci/devices/<bus id, lower case>/numa_node. None for an empty bus id, a
// missing or unreadable file, and for -1 (a host without NUMA information).
std::optional<int64_t> numaNode(const std::string& sysfsRoot, const std::string& busId);

}  // namespace plugin
