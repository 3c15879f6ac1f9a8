/*
 * Renders a device map as "map[" plus space-separated key:device pairs plus "]", devices in
 * jtml::detail::plain's form.
 */
#include "core/devices/render.hpp"

#include "core/jtml/detail.hpp"

namespace jcr {

std::string plain(const DeviceMap& m) {
  std::string s = "map[";
  const char* separator = "";
  for (const auto& [key, device] : m) {
    s += separator + key + ":" + jtml::detail::plain(device);
    separator = " ";
  }
  return s + "]";
}

}  // namespace jcr
