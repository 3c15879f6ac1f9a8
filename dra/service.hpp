// The DRA service the kubelet calls on <data dir>/dra.sock, in both gRPC versions it speaks (v1,
// v1beta1: the same messages), over the one Preparer.
#pragma once

#include "dra/dra_v1.grpc.pb.h"
#include "dra/dra_v1beta1.grpc.pb.h"
#include "dra/prepare.hpp"

namespace dra {

namespace v1 = k8s::io::kubelet::pkg::apis::dra::v1;
namespace v1beta1 = k8s::io::kubelet::pkg::apis::dra::v1beta1;

// Forwards v1 calls to the shared Preparer. The Preparer is held by reference, so it must outlive
// this service; Servers keeps that order by stopping its gRPC servers in its destructor.
class ServiceV1 final : public v1::DRAPlugin::Service {
 public:
  explicit ServiceV1(Preparer& p) : preparer_(p) {}
  grpc::Status NodePrepareResources(grpc::ServerContext*, const v1::NodePrepareResourcesRequest*,
                                    v1::NodePrepareResourcesResponse*) override;
  grpc::Status NodeUnprepareResources(grpc::ServerContext*,
                                      const v1::NodeUnprepareResourcesRequest*,
                                      v1::NodeUnprepareResourcesResponse*) override;

 private:
  Preparer& preparer_;
};

// Forwards v1beta1 calls to the same Preparer as ServiceV1, so both versions share one mutex and
// one checkpoint.
class ServiceV1beta1 final : public v1beta1::DRAPlugin::Service {
 public:
  explicit ServiceV1beta1(Preparer& p) : preparer_(p) {}
  grpc::Status NodePrepareResources(grpc::ServerContext*,
                                    const v1beta1::NodePrepareResourcesRequest*,
                                    v1beta1::NodePrepareResourcesResponse*) override;
  grpc::Status NodeUnprepareResources(grpc::ServerContext*,
                                      const v1beta1::NodeUnprepareResourcesRequest*,
                                      v1beta1::NodeUnprepareResourcesResponse*) override;

 private:
  // A reference, not owned; the same Preparer given to ServiceV1.
  Preparer& preparer_;
};

}  // namespace dra
