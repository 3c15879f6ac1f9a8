// GetPreferredAllocation: which of the available devices the kubelet should give a container.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/devices.hpp"

namespace plugin {

// `size` IDs from `available` (kept in their order when nothing decides), the `mustInclude` ones
// first; then dies of a card already taken, then devices on a NUMA node already taken, and to
// start, the card with the most available dies. IDs the list does not know come last.
// O(n log n) in the list's length; none when `cancelled` (asked now and then) says so.
std::optional<std::vector<std::string>> preferredAllocation(
    const std::vector<PluginDevice>& devices, const std::vector<std::string>& available,
    const std::vector<std::string>& mustInclude, size_t size,
    const std::function<bool()>& cancelled = {});

}  // namespace plugin
