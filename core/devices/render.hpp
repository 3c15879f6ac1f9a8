// Plain renderings of device records and maps, as the device-map trace lines print them.
//
//   handle:  {dev die cardId devIndex}
//   Device:  {<handle> UUID CardType DeviceID DieID [path path ...] Model}
//   map:     map[key:<Device> key:<Device> ...]    entries in key (byte) order
//
// Fields appear in declaration order separated by one blank; texts are printed unchanged
// (an empty text leaves nothing between its blanks), numbers in decimal; a list is its
// elements separated by blanks inside square brackets.
// Example: {{4096 8192 5 0} 5 JX300 5 0 [jtpcie0 jtacc0 dri/renderD128] JX300}
#pragma once

#include <map>
#include <string>

#include "core/jtml/jtml.hpp"

namespace jcr {

std::string plain(const jtml::handle& h);
std::string plain(const jtml::Device& d);
std::string plain(const std::map<std::string, jtml::Device>& m);

}  // namespace jcr
