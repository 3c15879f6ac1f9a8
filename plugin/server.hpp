// The DevicePlugin service the kubelet calls, served on the plugin's unix socket.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "core/base/result.hpp"
#include "plugin/api.grpc.pb.h"
#include "plugin/health.hpp"
#include "plugin/options.hpp"

namespace plugin {

class DevicePluginService final : public v1beta1::DevicePlugin::Service {
 public:
  DevicePluginService(const Options& options, DeviceState& state)
      : options_(options), state_(state) {}
  // Ends every open ListAndWatch stream.
  void close();

  grpc::Status GetDevicePluginOptions(grpc::ServerContext*, const v1beta1::Empty*,
                                      v1beta1::DevicePluginOptions* resp) override;
  grpc::Status ListAndWatch(grpc::ServerContext* ctx, const v1beta1::Empty*,
                            grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) override;
  grpc::Status GetPreferredAllocation(grpc::ServerContext*,
                                      const v1beta1::PreferredAllocationRequest* req,
                                      v1beta1::PreferredAllocationResponse* resp) override;
  grpc::Status Allocate(grpc::ServerContext*, const v1beta1::AllocateRequest* req,
                        v1beta1::AllocateResponse* resp) override;
  grpc::Status PreStartContainer(grpc::ServerContext*, const v1beta1::PreStartContainerRequest*,
                                 v1beta1::PreStartContainerResponse*) override;

 private:
  const Options& options_;
  DeviceState& state_;
  std::atomic<bool> closed_{false};
};

// The service running on a socket; shutdown() (or the destructor) ends it and removes the socket.
class PluginServer {
 public:
  // Serves at path, replacing a stale socket file there.
  static jcr::Result<std::unique_ptr<PluginServer>> start(const std::string& path,
                                                          const Options& options,
                                                          DeviceState& state);
  ~PluginServer();
  void shutdown();

 private:
  PluginServer(std::string path, const Options& options, DeviceState& state)
      : path_(std::move(path)), service_(options, state) {}
  std::string path_;
  DevicePluginService service_;
  std::unique_ptr<grpc::Server> server_;
};

// The device list as the kubelet receives it: each device, or with --replicas each of its
// replicas, with the device's health and NUMA node.
v1beta1::ListAndWatchResponse listResponse(const Options& options,
                                           const std::vector<PluginDevice>& devices);

}  // namespace plugin
