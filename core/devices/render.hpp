// The plain rendering of a device map, as the device-map trace lines print it:
//   map[key:<Device> key:<Device> ...]    entries in key (byte) order
// with each Device in jtml::detail::plain's form.
#pragma once

#include <string>

#include "core/devices/devicemap.hpp"

namespace jcr {

std::string plain(const DeviceMap& m);

}  // namespace jcr
