// A stand-in for the kubelet's side of DRA in the driver's tests: the plugin watcher's
// registration and the DRA manager's NodePrepareResources / NodeUnprepareResources calls, in
// either gRPC version, with the rules the kubelet applies to the answers. Each rule cites the
// section of ../shared/research/dra-facts.md it follows.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "dra/dra_v1.grpc.pb.h"
#include "dra/dra_v1beta1.grpc.pb.h"
#include "dra/pluginregistration.grpc.pb.h"

namespace drakubelet {

namespace v1 = k8s::io::kubelet::pkg::apis::dra::v1;
namespace v1beta1 = k8s::io::kubelet::pkg::apis::dra::v1beta1;

// The DRA services this kubelet speaks (1.1 "Which kubelets speak what": 1.34+).
inline const std::vector<std::string> kKnown = {"v1.DRAPlugin", "v1beta1.DRAPlugin"};

struct Registration {
  std::string error;  // empty when registered
  pluginregistration::PluginInfo info;
  std::string service;  // the version chosen: "v1.DRAPlugin" or "v1beta1.DRAPlugin"
};

inline bool isSocket(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// What the plugin watcher does with a socket it found in the registry (1.1 "Registration steps"):
// GetInfo, validation by the DRA handler, then NotifyRegistrationStatus with the outcome.
inline Registration registerPlugin(const std::string& registrationSocket,
                                   const std::string& driverName) {
  Registration r;
  auto stub = pluginregistration::Registration::NewStub(
      grpc::CreateChannel("unix://" + registrationSocket, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status s = stub->GetInfo(&ctx, pluginregistration::InfoRequest(), &r.info);
  if (!s.ok()) {
    r.error = "GetInfo: " + s.error_message();
    return r;
  }
  // 1.1 "What a DRA plugin answers in GetInfo".
  if (r.info.type() != "DRAPlugin")
    r.error = "type " + r.info.type() + " is not DRAPlugin";
  else if (r.info.name() != driverName)
    r.error = "name " + r.info.name() + " is not the driver's " + driverName;
  else if (r.info.endpoint().empty() || r.info.endpoint().front() != '/')
    r.error = "endpoint " + r.info.endpoint() + " is not an absolute path";
  else if (!isSocket(r.info.endpoint()))
    r.error = "endpoint " + r.info.endpoint() + " is no socket (the service must be up first)";
  // 1.1 "Choice of gRPC version": the plugin's order, the first one known; none is a refusal.
  for (const std::string& v : r.info.supported_versions()) {
    if (!r.error.empty()) break;
    if (std::find(kKnown.begin(), kKnown.end(), v) != kKnown.end()) {
      r.service = v;
      break;
    }
  }
  if (r.error.empty() && r.service.empty())
    r.error = "none of services supported by the plugin are supported by the kubelet";
  pluginregistration::RegistrationStatus status;
  status.set_plugin_registered(r.error.empty());
  status.set_error(r.error);
  grpc::ClientContext nctx;
  nctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pluginregistration::RegistrationStatusResponse ignored;
  grpc::Status n = stub->NotifyRegistrationStatus(&nctx, status, &ignored);
  if (r.error.empty() && !n.ok()) r.error = "NotifyRegistrationStatus: " + n.error_message();
  return r;
}

struct ClaimRef {
  std::string ns, uid, name;
};

struct Device {
  std::vector<std::string> requests;
  std::string pool, device;
  std::vector<std::string> cdiIds;
};

struct Entry {
  std::vector<Device> devices;
  std::string error;
};

// A call's outcome as the kubelet judges it: callError for a gRPC error or an answer that breaks
// the rules; else one entry per claim asked for.
struct Answer {
  std::string callError;
  std::map<std::string, Entry> claims;
};

// The DRA manager's client on the plugin's endpoint, in the version registration chose.
class Client {
 public:
  Client(const std::string& endpoint, std::string version) : version_(std::move(version)) {
    auto channel = grpc::CreateChannel("unix://" + endpoint, grpc::InsecureChannelCredentials());
    v1_ = v1::DRAPlugin::NewStub(channel);
    v1beta1_ = v1beta1::DRAPlugin::NewStub(channel);
  }

  Answer prepare(const std::vector<ClaimRef>& claims) {
    return version_ == "v1.DRAPlugin"
               ? call<v1::NodePrepareResourcesRequest, v1::NodePrepareResourcesResponse>(
                     *v1_, claims, true)
               : call<v1beta1::NodePrepareResourcesRequest, v1beta1::NodePrepareResourcesResponse>(
                     *v1beta1_, claims, true);
  }
  Answer unprepare(const std::vector<ClaimRef>& claims) {
    return version_ == "v1.DRAPlugin"
               ? call<v1::NodeUnprepareResourcesRequest, v1::NodeUnprepareResourcesResponse>(
                     *v1_, claims, false)
               : call<v1beta1::NodeUnprepareResourcesRequest,
                      v1beta1::NodeUnprepareResourcesResponse>(*v1beta1_, claims, false);
  }

 private:
  template <class Request, class Response, class Stub>
  Answer call(Stub& stub, const std::vector<ClaimRef>& claims, bool prepare) {
    Request req;
    for (const ClaimRef& c : claims) {
      auto* out = req.add_claims();
      out->set_namespace_(c.ns);
      out->set_uid(c.uid);
      out->set_name(c.name);
    }
    Response resp;
    grpc::ClientContext ctx;
    // 1.3: each call has a 45 s deadline.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(45));
    grpc::Status s;
    if constexpr (requires { stub.NodePrepareResources(&ctx, req, &resp); })
      s = stub.NodePrepareResources(&ctx, req, &resp);
    else
      s = stub.NodeUnprepareResources(&ctx, req, &resp);
    Answer a;
    const char* what = prepare ? "NodePrepareResources" : "NodeUnprepareResources";
    if (!s.ok()) {
      a.callError = std::string(what) + ": " + s.error_message();
      return a;
    }
    // 1.3 "Error rules": an answer for a UID not asked for is an error; every claim needs one.
    size_t skipped = 0;
    for (const ClaimRef& c : claims)
      if (!resp.claims().count(c.uid)) ++skipped;
    for (const auto& claim : resp.claims()) {
      const std::string& uid = claim.first;
      const auto& entry = claim.second;
      bool asked = false;
      for (const ClaimRef& c : claims) asked = asked || c.uid == uid;
      if (!asked) {
        a.callError = std::string(what) + " answered for claim " + uid + ", not asked for";
        return a;
      }
      Entry e;
      e.error = entry.error();
      if constexpr (requires { entry.devices(); }) {
        // 1.3: the devices of an entry with an error are ignored.
        if (e.error.empty())
          for (const auto& d : entry.devices())
            e.devices.push_back({{d.request_names().begin(), d.request_names().end()},
                                 d.pool_name(),
                                 d.device_name(),
                                 {d.cdi_device_ids().begin(), d.cdi_device_ids().end()}});
      }
      a.claims[uid] = e;
    }
    if (skipped > 0)
      a.callError = std::string(what) + " skipped " + std::to_string(skipped) + " ResourceClaims";
    return a;
  }

  std::string version_;
  std::unique_ptr<v1::DRAPlugin::Stub> v1_;
  std::unique_ptr<v1beta1::DRAPlugin::Stub> v1beta1_;
};

}  // namespace drakubelet
