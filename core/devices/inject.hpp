// Device injection: the nodes that a container requests (JENTOR_VISIBLE_DEVICES, or device-list
// mounts) become device entries and device-cgroup allow rules of the bundle's spec.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/oci/model.hpp"

namespace jcr {

inline constexpr std::string_view kVisibleDevicesName = "JENTOR_VISIBLE_DEVICES";
// A bind mount of the host's /dev/null (the device plugin's answer) whose destination is this
// directory followed by an identifier requests that device.
inline constexpr std::string_view kDeviceListMountDir = "/var/run/jentor-container-devices/";
inline constexpr std::string_view kDeviceListMountSource = "/dev/null";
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

// Appends the deviceNode of dPath to the OCI config.
Status addDeviceToSpec(oci::Spec& spec, std::string_view dPath);

// Which of a container's requests the create honours: the settings file's keys of the same
// names. The defaults honour the variable in every container and ignore device-list mounts.
struct RequestPolicy {
  // false: JENTOR_VISIBLE_DEVICES counts only in a privileged container.
  bool acceptEnvWhenUnprivileged = true;
  // true: bind mounts of /dev/null on kDeviceListMountDir<ID> request their IDs; when there is
  // any, they alone do. Other mounts there (image volumes, directories, tmpfs) request nothing.
  bool acceptDeviceListAsMounts = false;
};

// Where the request the create acts on came from.
enum class RequestSource {
  none,        // nothing requested: no variable (or an empty one), no device-list mount
  env,         // JENTOR_VISIBLE_DEVICES
  mounts,      // the device-list mounts
  envIgnored,  // only the variable, in an unprivileged container that the policy denies it
};

struct DeviceRequest {
  RequestSource source = RequestSource::none;
  // The visible-devices value acted on (the variable's, or the mounts' identifiers joined by
  // ","); for envIgnored, the variable's value that was ignored.
  std::string value;
  // The mounts on the device-list directory that request nothing, each with why (when the policy
  // accepts device-list mounts).
  std::vector<std::string> ignoredMounts;
};

// Whether the container may open every device anyway, as engines make privileged containers:
// its device cgroup rules hold an allow rule for every type and number with access "rwm" that no
// deny rule follows. Capabilities do not count: CAP_SYS_ADMIN alone opens no device.
bool privileged(const oci::Spec& spec);

// The request a create acts on under `policy`. A device-list mount's name that is no plain
// identifier (the keyword "all", one with a comma or surrounding blanks) is "device not found",
// the error of an identifier the host lacks.
Result<DeviceRequest> requestedDevices(const oci::Spec& spec, const RequestPolicy& policy);

// The node path list for a visible-devices value.
using NodePathsFn = std::function<Result<std::vector<std::string>>(std::string_view)>;

// Adds every node that the container requests under `policy` (requestedDevices); no change when
// it requests nothing. The forms without nodePaths ask device selection (getPciePaths).
Status addDevice(oci::Spec& spec, const RequestPolicy& policy = {});
Status addDevice(oci::Spec& spec, const NodePathsFn& nodePaths, const RequestPolicy& policy = {});

// The detailed debug form of an error: "0x<hex>" for a bare system error number, otherwise
// &jcr.textError{s:"<quoted text>"}.
std::string debugRendering(const Error& err);

}  // namespace jcr
