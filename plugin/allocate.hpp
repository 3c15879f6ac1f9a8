// Allocate: which devices a container gets, and in which form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "plugin/api.pb.h"
#include "plugin/devices.hpp"
#include "plugin/options.hpp"

namespace plugin {

// The CDI device name of an identifier: "jentor.com/device=<ID>".
std::string cdiName(const std::string& id);

// An ID as errors and the log repeat it: whole up to 64 bytes, else its first 64 bytes (never
// half a UTF-8 character) and "…(<size> bytes)".
std::string brief(std::string_view id);

// Answers one container's request from the monitor's latest device list, without the library:
// every node of the chosen devices is looked at again (lstat), and where the answer names a
// device by its position, one node of each card numbered before it, so that an answer never names
// a node that has gone or changed, or a position that may have moved since the list was made
// (`stale` is then set: the list should be read again). Answers by ID need no more: the shim and
// the CDI spec resolve an ID at the create, wherever its device is then.
// Unknown or vanished IDs are NOT_FOUND, unhealthy or changed ones FAILED_PRECONDITION; while the
// library fails (`libraryProblem` says why) its devices and IDs the list lacks are UNAVAILABLE.
// The message names the ID and the cause. With --replicas the request's replica IDs are mapped
// to their devices first (deviceRequest).
//   env:          JENTOR_VISIBLE_DEVICES=<stable IDs>, for the shim
//   cdi:          the CDI device names of the stable IDs (of the positions, for IDs that are
//                 no CDI device names)
//   device-specs: /dev/jttools and every node of the devices, each once, in the order the
//                 shim's create adds them; host path = container path, "rwm"
//   volume-mounts: volumeMountsAnswer, for a shim that accepts device-list mounts
grpc::Status allocateContainer(const Options& options, const std::vector<PluginDevice>& devices,
                               const std::string& libraryProblem,
                               const v1beta1::ContainerAllocateRequest& req,
                               v1beta1::ContainerAllocateResponse* resp, bool& stale);

// The volume-mounts answer for the IDs: one read-only mount of /dev/null on
// /var/run/jentor-container-devices/<ID> each, and no environment variable.
void volumeMountsAnswer(const std::vector<std::string>& ids,
                        v1beta1::ContainerAllocateResponse* resp);

}  // namespace plugin
