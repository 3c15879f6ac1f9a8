#include "plugin/registration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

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

// What tells one kubelet.sock from the next: a kubelet that starts again creates its socket
// afresh (a new inode, a new change time), whether or not it empties the directory.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t changedSec = 0;
  int64_t changedNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Registers, retrying with back-off; returns the kubelet.sock registered with, none when the stop
// request came first or the own socket vanished meanwhile (the kubelet restarted: serve again
// before registering).
std::optional<FileIdentity> registerWithRetries(const Options& options, const jcr::Stop& stop,
                                                const std::string& socket) {
  std::string kubelet = options.socketDir + "/" + kKubeletSocket;
  for (int attempt = 0;; ++attempt) {
    std::optional<FileIdentity> asked = identity(kubelet);
    jcr::Status s = registerOnce(options, std::chrono::seconds(5));
    if (s) {
      jcr::logEvent("registered " + advertisedName(options) + " with the kubelet (endpoint " +
                    socketName(options.resource) + ", strategy " + strategyName(options.strategy) +
                    ")");
      // (A socket made only during the call differs from the empty identity: registered again.)
      return asked.value_or(FileIdentity{});
    }
    std::chrono::milliseconds wait = backoff(attempt);
    jcr::logEvent("registration failed: " + s.error().message() + "; retrying in " +
                  std::to_string(wait.count()) + " ms");
    if (stop.waitFor(wait) || !exists(socket)) return std::nullopt;
  }
}

// While registered: returns when the stop request comes or the own socket is removed (the kubelet
// restarted and emptied the directory); registers again whenever kubelet.sock is created again
// while the own socket stays.
void watchKubelet(const Options& options, const jcr::Stop& stop, const std::string& socket,
                  FileIdentity registeredWith) {
  std::string kubelet = options.socketDir + "/" + kKubeletSocket;
  while (!stop.waitFor(options.interval) && exists(socket)) {
    std::optional<FileIdentity> now = identity(kubelet);
    if (!now || *now == registeredWith) continue;
    jcr::logEvent(kubelet + " was created again (kubelet restart): registering again");
    std::optional<FileIdentity> again = registerWithRetries(options, stop, socket);
    if (!again) return;
    registeredWith = *again;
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
  req.set_resource_name(advertisedName(options));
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
    if (std::optional<FileIdentity> kubelet = registerWithRetries(options, stop, socket))
      watchKubelet(options, stop, socket, *kubelet);
    if (!stop.requested()) jcr::logEvent(socket + " was removed (kubelet restart): serving again");
    (*server)->shutdown();
  }
  jcr::logEvent("stopped serving; " + socket + " removed");
}

}  // namespace plugin
