// Device injection: the nodes that JENTOR_VISIBLE_DEVICES selects become device entries and
// device-cgroup allow rules of the bundle's spec.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/oci/model.hpp"

namespace jcr {

inline constexpr std::string_view kVisibleDevicesName = "JENTOR_VISIBLE_DEVICES";
// The context under which a failed injection ends a create.
inline constexpr std::string_view kAddDeviceContext = "addDevice error";

// The value of `name` in an environment list: the text after the first "=" of the first entry
// whose key is exactly `name`. An entry without "=" logs "environment error" and is skipped.
// Empty for a missing variable and for an empty value alike.
std::string getValueByKey(const std::vector<oci::Str>& data, std::string_view name);

// The device entry of a node, from lstat(2): a final symbolic link is not followed. A failed
// query is the bare system error number; a file that is no device node is "not a device node".
Result<oci::LinuxDevice> deviceFromPath(std::string_view path);

// A device node as the create adds it: its entry for linux.devices and its allow rule for
// linux.resources.devices.
struct DeviceNode {
  oci::LinuxDevice device;
  oci::LinuxDeviceCgroup rule;
};

// The node at path as the create adds it: deviceFromPath's entry (its error unchanged) and an
// allow rule for the node's type and numbers with access "rwm".
Result<DeviceNode> deviceNode(std::string_view path);

// Appends the node's entry to linux.devices and its rule to linux.resources.devices, creating the
// two sections when missing.
void appendNode(oci::Spec& spec, DeviceNode node);

// Appends the deviceNode of dPath to the spec.
Status addDeviceToSpec(oci::Spec& spec, std::string_view dPath);

// The node path list for a visible-devices value.
using NodePathsFn = std::function<Result<std::vector<std::string>>(std::string_view)>;

// Adds every node that the config's JENTOR_VISIBLE_DEVICES selects; no change when it is absent or
// empty. The one-argument form asks device selection (getPciePaths) for the nodes.
Status addDevice(oci::Spec& spec);
Status addDevice(oci::Spec& spec, const NodePathsFn& nodePaths);

// The detailed debug form of an error: "0x<hex>" for a bare system error number, otherwise
// &jcr.textError{s:"<quoted text>"}.
std::string debugRendering(const Error& err);

}  // namespace jcr
