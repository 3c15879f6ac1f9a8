// The Container Device Interface (CDI) spec of this host's devices, so that engines that speak CDI
// give a container the same nodes and cgroup rules as the shim does for JENTOR_VISIBLE_DEVICES.
//
// Every CDI device is derived by running the create's own selection and injection for its
// identifier, on the host one library session read: the CDI spec and the shim cannot disagree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/devicemap.hpp"
#include "core/devices/inject.hpp"

namespace jcr::cdi {

enum class Format { Json, Yaml };

inline constexpr std::string_view kKind = "jentor.com/device";
// The lowest CDI version that carries what the CDI spec holds: device names that begin with a digit
// ("0", "0.1") need 0.5.0; no field of a later version is written.
inline constexpr std::string_view kVersion = "0.5.0";

// A CDI device, named exactly like the identifier it stands for, with the nodes the create adds
// for it (each with its allow rule, whose access is the CDI permissions).
struct Device {
  std::string name;
  std::vector<DeviceNode> nodes;
};

// Identifiers the CDI spec leaves out, and why.
struct Omission {
  std::vector<std::string> ids;
  std::string why;
};

struct Spec {
  std::vector<DeviceNode> common;  // spec-wide edits: the control node, given with every device
  std::vector<Device> devices;
  std::vector<Omission> omitted;  // not written: for the front ends to tell
};

// The CDI spec of this host: one device per identifier of the device map (each card, each die, in
// identifier order), the same devices under their stable IDs where those are CDI device names
// (core/devices/identity.hpp), and "all" last, each holding what the create adds for that value
// apart from the control node, which goes to the CDI spec-wide edits. Engines refuse the whole spec
// when one device has no edits, so an identifier that adds only the control node is left out. So
// are the card and die identifiers when the library cannot resolve every die: a create refuses them
// then, and only "all" stays. No card, or no device left, is an error.
Result<Spec> build();

// Whether the CDI library admits the text as a device name: letters, digits, '-', '_', '.' and
// ':', beginning and ending with a letter or digit (podman 4.3's library admits bus ids too).
bool validDeviceName(std::string_view name);

// "left out 0, 0.1: <why>", for a front end to print.
std::string describe(const Omission& omission);

// The CDI spec as JSON (two-space indent) or YAML, with a final line break; same spec, same bytes.
// kind is the CDI kind of its devices ("<vendor>/<class>").
std::string render(const Spec& spec, Format format, std::string_view kind = kKind);

// The nodes a create adds for one identifier (a position or a stable ID) on a host that one
// library session read, in the order added, the control node first. An identifier the host lacks
// is the create's "device not found" error, with what to check.
Result<std::vector<DeviceNode>> nodesOf(const HostDevices& host, const std::string& id);

// Writes the rendered build() whole to path (new file in the same directory, then rename), mode
// 0644, making its directory (0755) and those above when missing; returns what the CDI spec left
// out. A symbolic link at path stays: the file it leads to is written.
Result<std::vector<Omission>> writeSpec(const std::string& path, Format format);

// Writes text whole to path through jcr::replaceFile: a new file beside it, mode 0644, flushed,
// then renamed over path.
Status replaceFile(const std::string& path, std::string_view text);

}  // namespace jcr::cdi
