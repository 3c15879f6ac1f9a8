// Allocate and GetPreferredAllocation: which devices a container gets, and in which form.
#pragma once

#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "plugin/api.pb.h"
#include "plugin/devices.hpp"
#include "plugin/options.hpp"

namespace plugin {

// The CDI device name of a position: "jentor.com/device=<position>".
std::string cdiName(const std::string& position);

// Writes the CDI spec of the host's devices (the one `jentor-ctk cdi generate` writes) to
// --cdi-spec, as YAML when the name ends in .yaml, JSON for .json; logs the outcome and
// what the spec left out. The cdi
// strategy runs it at start and whenever the inventory changes.
void writeCdiSpec(const Options& options);

// Answers one container's request from the host as it is now (the inventory is read again, so
// the IDs map to today's positions). Unknown IDs are NOT_FOUND, unhealthy ones
// FAILED_PRECONDITION, a failing library UNAVAILABLE; the message names the ID and the cause.
//   env:          JENTOR_VISIBLE_DEVICES=<positions>, for the shim
//   cdi:          the CDI device names of the positions
//   device-specs: /dev/jttools and every node of the devices, host path = container path, "rwm"
//   volume-mounts: volumeMountsAnswer, for a shim that accepts device-list mounts
// All of them select the nodes through the same device selection as the shim.
grpc::Status allocateContainer(const Options& options, const v1beta1::ContainerAllocateRequest& req,
                               v1beta1::ContainerAllocateResponse* resp);

// The volume-mounts answer for the positions: one read-only mount of /dev/null on
// /var/run/jentor-container-devices/<position> each, and no environment variable.
void volumeMountsAnswer(const std::vector<std::string>& positions,
                        v1beta1::ContainerAllocateResponse* resp);

// `size` IDs from `available` (kept in their order when nothing decides), the `mustInclude` ones
// first; then dies of a card already taken, then devices on a NUMA node already taken, and to
// start, the card with the most available dies. IDs the list does not know come last.
std::vector<std::string> preferredAllocation(const std::vector<PluginDevice>& devices,
                                             const std::vector<std::string>& available,
                                             const std::vector<std::string>& mustInclude,
                                             size_t size);

}  // namespace plugin
