#include "plugin/registration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "core/base/eventlog.hpp"
#include "plugin/api.grpc.pb.h"
#include "plugin/server.hpp"

namespace plugin {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Registers, retrying with back-off; false when the stop request came first or the own socket
// vanished meanwhile (the kubelet restarted: serve again before registering).
bool registerWithRetries(const Options& options, const jcr::Stop& stop, const std::string& socket) {
  for (int attempt = 0;; ++attempt) {
    jcr::Status s = registerOnce(options, std::chrono::seconds(5));
    if (s) {
      jcr::logEvent("registered " + resourceName(options.resource) +
                    " with the kubelet (endpoint " + socketName(options.resource) + ", strategy " +
                    strategyName(options.strategy) + ")");
      return true;
    }
    std::chrono::milliseconds wait = backoff(attempt);
    jcr::logEvent("registration failed: " + s.error().message() + "; retrying in " +
                  std::to_string(wait.count()) + " ms");
    if (stop.waitFor(wait) || !exists(socket)) return false;
  }
}

}  // namespace

std::chrono::milliseconds backoff(int n) {
  long ms = 500;
  for (int i = 0; i < n && ms < 30000; ++i) ms *= 2;
  return std::chrono::milliseconds(std::min(ms, 30000L));
}

jcr::Status registerOnce(const Options& options, std::chrono::milliseconds timeout) {
  std::string kubelet = options.socketDir + "/" + kKubeletSocket;
  if (!exists(kubelet)) return jcr::Error::text(kubelet + " does not exist (is the kubelet up?)");
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel("unix://" + kubelet, grpc::InsecureChannelCredentials());
  std::unique_ptr<v1beta1::Registration::Stub> stub = v1beta1::Registration::NewStub(channel);
  v1beta1::RegisterRequest req;
  req.set_version(kApiVersion);
  req.set_endpoint(socketName(options.resource));
  req.set_resource_name(resourceName(options.resource));
  req.mutable_options()->set_pre_start_required(false);
  req.mutable_options()->set_get_preferred_allocation_available(true);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  v1beta1::Empty resp;
  grpc::Status s = stub->Register(&ctx, req, &resp);
  if (!s.ok())
    return jcr::Error::text("Register on " + kubelet + ": " + s.error_message() + " (gRPC code " +
                            std::to_string(static_cast<int>(s.error_code())) + ")");
  return {};
}

void serveAndRegister(const Options& options, DeviceState& state, const jcr::Stop& stop) {
  std::string socket = options.socketDir + "/" + socketName(options.resource);
  for (int attempt = 0; !stop.requested();) {
    jcr::Result<std::unique_ptr<PluginServer>> server = PluginServer::start(socket, options, state);
    if (!server) {
      std::chrono::milliseconds wait = backoff(attempt++);
      jcr::logEvent("cannot serve: " + server.error().message() + "; retrying in " +
                    std::to_string(wait.count()) + " ms");
      if (stop.waitFor(wait)) return;
      continue;
    }
    attempt = 0;
    jcr::logEvent("serving on " + socket);
    if (registerWithRetries(options, stop, socket)) {
      // Registered: watch for the kubelet's restart, which removes the socket.
      while (!stop.waitFor(options.interval) && exists(socket)) {
      }
    }
    if (!stop.requested()) jcr::logEvent(socket + " was removed (kubelet restart): serving again");
    (*server)->shutdown();
  }
  jcr::logEvent("stopped serving; " + socket + " removed");
}

}  // namespace plugin
