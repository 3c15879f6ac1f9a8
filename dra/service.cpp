/*
 * Adapts the kubelet's NodePrepareResources and NodeUnprepareResources calls, in both gRPC
 * versions, to the one Preparer. Each request's claims become ClaimRefs. The Preparer answers once
 * per distinct UID, and each answer is copied into the response map keyed by UID and logged with
 * the version name. The request and response types are template parameters, so one body serves v1
 * and v1beta1 alike. An empty request returns OK at once, without taking the Preparer's lock.
 */
#include "dra/service.hpp"

#include "core/base/eventlog.hpp"

namespace dra {
namespace {

template <class Request>
std::vector<ClaimRef> refs(const Request& req) {
  std::vector<ClaimRef> out;
  // The braces fill ClaimRef in the order namespace, UID, name.
  for (const auto& c : req.claims()) out.push_back({c.namespace_(), c.uid(), c.name()});
  return out;
}

// Log form, for example "default/train (abc)".
std::string brief(const ClaimRef& c) {
  return c.ns + "/" + c.name + " (" + c.uid + ")";
}

// One implementation for both versions: their messages have the same fields.
template <class Request, class Response>
grpc::Status prepare(Preparer& preparer, const char* version, const Request& req, Response* resp) {
  // An empty request is answered at once (liveness probes send it; dra-facts.md 1.3).
  if (req.claims().empty()) return grpc::Status::OK;
  std::vector<ClaimRef> claims = refs(req);
  // One call for all the claims, so the Preparer serialises the whole request and reads the host
  // at most once.
  std::map<std::string, PrepareAnswer> answers = preparer.prepare(claims);
  for (const ClaimRef& c : claims) {
    // The response map is keyed by UID, so a UID listed twice keeps its first entry.
    if (resp->claims().count(c.uid)) continue;  // asked twice: answered once
    // The Preparer answers every distinct UID it was given, so this lookup finds an entry rather
    // than making a new one.
    const PrepareAnswer& a = answers[c.uid];
    auto& out = (*resp->mutable_claims())[c.uid];
    if (!a.error.empty()) {
      out.set_error(a.error);
      jcr::logEvent(std::string("NodePrepareResources (") + version + ") " + brief(c) +
                    " refused: " + a.error);
      continue;
    }
    // The CDI IDs given to this claim, each with a leading space, for the log line only.
    std::string given;
    for (const PreparedDevice& d : a.devices) {
      auto* dev = out.add_devices();
      for (const std::string& r : d.requests) dev->add_request_names(r);
      dev->set_pool_name(d.pool);
      dev->set_device_name(d.device);
      dev->add_cdi_device_ids(d.cdiId);
      given += " " + d.cdiId;
    }
    // A claim that holds only other drivers' devices succeeds with no devices, which the log line
    // says.
    jcr::logEvent(std::string("NodePrepareResources (") + version + ") " + brief(c) + ":" +
                  (given.empty() ? " no device of this driver" : given));
  }
  return grpc::Status::OK;
}

template <class Request, class Response>
grpc::Status unprepare(Preparer& preparer, const char* version, const Request& req,
                       Response* resp) {
  if (req.claims().empty()) return grpc::Status::OK;
  std::vector<ClaimRef> claims = refs(req);
  std::map<std::string, std::string> answers = preparer.unprepare(claims);
  for (const ClaimRef& c : claims) {
    if (resp->claims().count(c.uid)) continue;
    // An empty string means success, and it is set as the empty error.
    const std::string& error = answers[c.uid];
    auto& out = (*resp->mutable_claims())[c.uid];
    out.set_error(error);
    jcr::logEvent(std::string("NodeUnprepareResources (") + version + ") " + brief(c) +
                  (error.empty() ? ": done" : " failed: " + error));
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status ServiceV1::NodePrepareResources(grpc::ServerContext*,
                                             const v1::NodePrepareResourcesRequest* req,
                                             v1::NodePrepareResourcesResponse* resp) {
  // The version string only labels log lines; v1 and v1beta1 take the same path through the
  // Preparer.
  return prepare(preparer_, "v1", *req, resp);
}
grpc::Status ServiceV1::NodeUnprepareResources(grpc::ServerContext*,
                                               const v1::NodeUnprepareResourcesRequest* req,
                                               v1::NodeUnprepareResourcesResponse* resp) {
  return unprepare(preparer_, "v1", *req, resp);
}
grpc::Status ServiceV1beta1::NodePrepareResources(grpc::ServerContext*,
                                                  const v1beta1::NodePrepareResourcesRequest* req,
                                                  v1beta1::NodePrepareResourcesResponse* resp) {
  return prepare(preparer_, "v1beta1", *req, resp);
}
grpc::Status ServiceV1beta1::NodeUnprepareResources(
    grpc::ServerContext*, const v1beta1::NodeUnprepareResourcesRequest* req,
    v1beta1::NodeUnprepareResourcesResponse* resp) {
  return unprepare(preparer_, "v1beta1", *req, resp);
}

}  // namespace dra
