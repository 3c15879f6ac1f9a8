/*
 * Serves the kubelet's device plugin API on a unix socket, reading devices from a shared
 * DeviceState. ListAndWatch sends listResponse each time the state's version changes;
 * GetPreferredAllocation and Allocate each work on one snapshot, choosing replicas or whole
 * devices as options_.replicas decides. close() sets closed_ and wakes waiters so open streams
 * end; PluginServer::shutdown calls it before stopping gRPC with a deadline and removing the
 * socket file.
 */
#include "plugin/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "core/base/eventlog.hpp"
#include "plugin/allocate.hpp"
#include "plugin/preferred.hpp"
#include "plugin/replicas.hpp"

namespace plugin {
namespace {

// The IDs for the log: the first few, each shortened.
std::string ids(const google::protobuf::RepeatedPtrField<std::string>& list) {
  // With 20 IDs the log shows the first 16 and then ",…(20 IDs)".
  constexpr int kShown = 16;
  std::string s;
  for (int i = 0; i < list.size() && i < kShown; ++i) s += (s.empty() ? "" : ",") + brief(list[i]);
  if (list.size() > kShown) s += ",…(" + std::to_string(list.size()) + " IDs)";
  return s;
}

// What the container will see, for the log.
std::string visible(const v1beta1::ContainerAllocateResponse& r) {
  std::string s;
  for (const auto& [k, v] : r.envs()) s += " " + k + "=" + v;
  for (const v1beta1::CDIDevice& d : r.cdi_devices()) s += " cdi " + d.name();
  for (const v1beta1::DeviceSpec& d : r.devices()) s += " " + d.host_path();
  return s;
}

}  // namespace

v1beta1::ListAndWatchResponse listResponse(const Options& options,
                                           const std::vector<PluginDevice>& devices) {
  v1beta1::ListAndWatchResponse resp;
  for (const PluginDevice& d : devices)
    for (int k = 0; k < options.replicas; ++k) {
      v1beta1::Device* out = resp.add_devices();
      // With one replica the plain device ID is listed; with N above 1 each device gives N
      // entries, "<ID>::0" to "<ID>::N-1", all with the device's health and NUMA node.
      out->set_id(options.replicas > 1 ? replicaId(d.id, k) : d.id);
      out->set_health(d.healthy ? "Healthy" : "Unhealthy");
      if (d.numa) out->mutable_topology()->add_nodes()->set_id(*d.numa);
    }
  return resp;
}

void DevicePluginService::close() {
  // closed_ is set before the wake so a woken ListAndWatch loop sees it and returns instead of
  // waiting again.
  closed_ = true;
  state_.wake();
}

grpc::Status DevicePluginService::GetDevicePluginOptions(grpc::ServerContext*,
                                                         const v1beta1::Empty*,
                                                         v1beta1::DevicePluginOptions* resp) {
  resp->set_pre_start_required(false);
  // Tells the kubelet to call GetPreferredAllocation before Allocate.
  resp->set_get_preferred_allocation_available(true);
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::ListAndWatch(
    grpc::ServerContext* ctx, const v1beta1::Empty*,
    grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) {
  jcr::logEvent("ListAndWatch: stream opened");
  // seen starts at 0, the version Allocate treats as nothing read yet, so the first list is sent
  // once the state moves past it.
  uint64_t seen = 0;
  while (!closed_ && !ctx->IsCancelled()) {
    DeviceState::Snapshot snap = state_.snapshot();
    if (snap.version != seen) {
      // A failed write means the stream has gone; the loop ends and the call returns.
      if (!writer->Write(listResponse(options_, *snap.devices))) break;
      seen = snap.version;
    }
    // The timed wait bounds how long a cancelled call goes unseen to 500 ms, since cancellation
    // wakes nothing here.
    state_.waitChange(seen, std::chrono::milliseconds(500));
  }
  jcr::logEvent("ListAndWatch: stream closed");
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::GetPreferredAllocation(
    grpc::ServerContext* ctx, const v1beta1::PreferredAllocationRequest* req,
    v1beta1::PreferredAllocationResponse* resp) {
  // One snapshot serves every container of the request, so all choices see one device list.
  DeviceState::Snapshot snap = state_.snapshot();
  // A caller that has gone (cancelled, past its deadline) gets no more of our time.
  auto gone = [ctx] { return ctx->IsCancelled(); };
  for (const v1beta1::ContainerPreferredAllocationRequest& c : req->container_requests()) {
    std::vector<std::string> available(c.available_deviceids().begin(),
                                       c.available_deviceids().end());
    std::vector<std::string> must(c.must_include_deviceids().begin(),
                                  c.must_include_deviceids().end());
    // A negative allocation size is taken as 0.
    size_t size = c.allocation_size() > 0 ? static_cast<size_t>(c.allocation_size()) : 0;
    std::optional<std::vector<std::string>> chosen =
        options_.replicas > 1
            ? preferredReplicas(*snap.devices, options_.replicas, available, must, size, gone)
            : preferredAllocation(*snap.devices, available, must, size, gone);
    // Cancelling any one container ends the whole call with CANCELLED.
    if (!chosen) {
      jcr::logEvent("GetPreferredAllocation: the caller gave up; stopped choosing");
      return {grpc::StatusCode::CANCELLED, "GetPreferredAllocation: the call was cancelled"};
    }
    v1beta1::ContainerPreferredAllocationResponse* out = resp->add_container_responses();
    for (const std::string& id : *chosen) out->add_deviceids(id);
  }
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::Allocate(grpc::ServerContext*,
                                           const v1beta1::AllocateRequest* req,
                                           v1beta1::AllocateResponse* resp) {
  DeviceState::Snapshot snap = state_.snapshot();
  // Version 0 means no list read yet: the call waits up to 2 s for the first one, and if none
  // comes, each container gets UNAVAILABLE.
  if (snap.version == 0) {
    // Only just started: the first list is on its way, unless the library hangs.
    state_.waitChange(0, std::chrono::seconds(2));
    snap = state_.snapshot();
  }
  for (const v1beta1::ContainerAllocateRequest& c : req->container_requests()) {
    v1beta1::ContainerAllocateResponse* out = resp->add_container_responses();
    bool stale = false;
    grpc::Status s =
        snap.version == 0
            ? grpc::Status(grpc::StatusCode::UNAVAILABLE,
                           "Allocate: the device list is not read yet (the management library "
                           "has not answered since the plugin started)")
            : allocateContainer(options_, *snap.devices, snap.libraryProblem, c, out, stale);
    // The recheck is asked for before the status is looked at, so a refused container also
    // triggers it.
    if (stale) state_.askRecheck();
    if (!s.ok()) {
      jcr::logEvent("Allocate " + ids(c.devices_ids()) + " refused: " + s.error_message());
      // The first refused container ends the call; later containers are not handled.
      return s;
    }
    jcr::logEvent("Allocate " + ids(c.devices_ids()) + " (" + strategyName(options_.strategy) +
                  "):" + visible(*out));
  }
  return grpc::Status::OK;
}

grpc::Status DevicePluginService::PreStartContainer(grpc::ServerContext*,
                                                    const v1beta1::PreStartContainerRequest*,
                                                    v1beta1::PreStartContainerResponse*) {
  return grpc::Status::OK;
}

jcr::Result<std::unique_ptr<PluginServer>> PluginServer::start(const std::string& path,
                                                               const Options& options,
                                                               DeviceState& state) {
  // A socket file left at path would stop gRPC from listening there; ENOENT just means none was
  // left.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return jcr::Error::withErrno("remove the stale socket " + path, errno);
  // new is used because the constructor is private, out of std::make_unique's reach.
  std::unique_ptr<PluginServer> s(new PluginServer(path, options, state));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix://" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&s->service_);
  s->server_ = builder.BuildAndStart();
  // BuildAndStart gives null when the port cannot be opened.
  if (!s->server_)
    return jcr::Error::text("serve on " + path +
                            ": gRPC could not listen there (check the directory exists and is "
                            "writable)");
  return s;
}

void PluginServer::shutdown() {
  // server_ is null after a first shutdown or a failed start, so the destructor's call after an
  // explicit shutdown does nothing.
  if (!server_) return;
  // Closing first lets open ListAndWatch loops return at once instead of holding Shutdown up to
  // its 2-second deadline.
  service_.close();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_.reset();
  unlink(path_.c_str());
}

PluginServer::~PluginServer() {
  shutdown();
}

}  // namespace plugin
