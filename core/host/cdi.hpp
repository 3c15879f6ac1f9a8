// The Container Device Interface (CDI) spec of this host's devices, so that engines that speak CDI
// give a container the same nodes and cgroup rules as the shim does for JENTOR_VISIBLE_DEVICES.
//
// Every CDI device is derived by running the create's own injection (session::addDevice) for its
// identifier: the CDI spec and the shim cannot disagree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/oci/model.hpp"

namespace jcr::cdi {

enum class Format { Json, Yaml };

inline constexpr std::string_view kKind = "jentor.com/device";
// The lowest CDI version that carries what the CDI spec holds: device names that begin with a digit
// ("0", "0.1") need 0.5.0; no field of a later version is written.
inline constexpr std::string_view kVersion = "0.5.0";

// One device node: its entry as the create takes it from the host node, and the cgroup access
// of the create's allow rule for it.
struct Node {
  oci::LinuxDevice device;
  std::string permissions;
};

// A CDI device, named exactly like the identifier it stands for.
struct Device {
  std::string name;
  std::vector<Node> nodes;
};

struct Spec {
  std::vector<Node> common;  // spec-wide edits: the control node, given with every device
  std::vector<Device> devices;
};

// The CDI spec of this host: one device per identifier of the device map (each card, each die, in
// identifier order) and "all" last, each holding what the create adds for that value apart from
// the control node, which goes to the CDI spec-wide edits. No card is an error.
Result<Spec> build();

// The CDI spec as JSON (two-space indent) or YAML, with a final line break; same spec, same bytes.
std::string render(const Spec& spec, Format format);

// The CDI spec text for this host's devices: kind jentor.com/device, one device per
// identifier (each card, each die, "all"), /dev/jttools in the CDI spec-wide edits.
Result<std::string> specText(Format format);

// Writes specText whole to path (new file in the same directory, then rename), mode 0644.
Status writeSpec(const std::string& path, Format format);

// Writes text whole to path through jcr::replaceFile: a new file beside it, mode 0644, flushed,
// then renamed over path.
Status replaceFile(const std::string& path, std::string_view text);

}  // namespace jcr::cdi
