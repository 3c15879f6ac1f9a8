// The kubelet side of the driver: the DRA service on <data dir>/dra.sock, then the plugin
// registration service on <registry-dir>/<driver>-reg.sock, which the kubelet's plugin watcher
// finds and calls (the driver is the server of both; dra-facts.md 1.1).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "core/base/result.hpp"
#include "dra/options.hpp"
#include "dra/pluginregistration.grpc.pb.h"
#include "dra/prepare.hpp"
#include "dra/service.hpp"

namespace dra {

// GetInfo's answer: the gRPC services of the DRA socket, v1 first (the kubelet takes the first
// it knows; dra-facts.md 1.1).
inline constexpr const char* kPluginType = "DRAPlugin";
inline const std::vector<std::string> kSupportedVersions = {"v1.DRAPlugin", "v1beta1.DRAPlugin"};

class RegistrationService final : public pluginregistration::Registration::Service {
 public:
  explicit RegistrationService(const Options& options) : options_(options) {}
  grpc::Status GetInfo(grpc::ServerContext*, const pluginregistration::InfoRequest*,
                       pluginregistration::PluginInfo* info) override;
  grpc::Status NotifyRegistrationStatus(grpc::ServerContext*,
                                        const pluginregistration::RegistrationStatus* status,
                                        pluginregistration::RegistrationStatusResponse*) override;

 private:
  const Options& options_;
};

// Both services running; shutdown() (or the destructor) ends them and removes both sockets, the
// registration socket first (the kubelet then deregisters the driver).
class Servers {
 public:
  // Replaces stale sockets of the driver's own names, serves the DRA service in the data
  // directory (Preparer::load made it), then the registration service. Errors name the socket and
  // what to check.
  static jcr::Result<std::unique_ptr<Servers>> start(const Options& options, Preparer& preparer);
  ~Servers();
  void shutdown();

 private:
  Servers(const Options& options, Preparer& preparer)
      : options_(options), v1_(preparer), v1beta1_(preparer), registration_(options) {}
  const Options& options_;
  ServiceV1 v1_;
  ServiceV1beta1 v1beta1_;
  RegistrationService registration_;
  std::unique_ptr<grpc::Server> service_;
  std::unique_ptr<grpc::Server> registrar_;
};

}  // namespace dra
