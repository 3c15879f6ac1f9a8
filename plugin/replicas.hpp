// Shared devices (--replicas N): each device of the list advertised N times as "<ID>::<k>"
// (k from 0 to N-1), the replicas of a request mapped back to their devices, and the preferred
// choice that spreads replicas over devices.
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

// "<id>::<k>"
std::string replicaId(std::string_view id, int k);

// The device ID of "<ID>::<k>" with k a number below `replicas` (no sign, no leading zero); none
// for any other ID.
std::optional<std::string> deviceOfReplica(std::string_view id, int replicas);

// The container's request in device IDs: each replica mapped to its device, each device once, in
// the request's order (two replicas of one device give the device once). Refuses an ID that is
// no replica ID (NOT_FOUND) and, with --fail-requests-greater-than-one, a request of more than
// one replica (INVALID_ARGUMENT), naming the IDs.
grpc::Status deviceRequest(const Options& options, const v1beta1::ContainerAllocateRequest& req,
                           v1beta1::ContainerAllocateRequest& devices);

// `size` replica IDs from `available`, the `mustInclude` ones first; then each from the device
// with the fewest replicas chosen so far, among those the one with the most available replicas
// (the least shared by other containers), then the device list's order. IDs that name no device
// of the list come last. O(n log n); none when `cancelled` (asked now and then) says so.
std::optional<std::vector<std::string>> preferredReplicas(
    const std::vector<PluginDevice>& devices, int replicas,
    const std::vector<std::string>& available, const std::vector<std::string>& mustInclude,
    size_t size, const std::function<bool()>& cancelled = {});

}  // namespace plugin
