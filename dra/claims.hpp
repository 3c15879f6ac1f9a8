// ResourceClaims as the driver sees them: what the kubelet names, what the API server says was
// allocated, and where the driver reads that from.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace dra {

// A claim as the kubelet names it in NodePrepareResources and NodeUnprepareResources.
struct ClaimRef {
  std::string ns;
  std::string uid;
  std::string name;
};

// One result of status.allocation.devices.results (dra-facts.md 2.7).
struct AllocationResult {
  std::string request;  // may be "<request>/<subrequest>"
  std::string driver;
  std::string pool;
  std::string device;
  bool adminAccess = false;
};

// The claim as the API server holds it now.
struct Claim {
  std::string uid;
  bool allocated = false;  // status.allocation is set
  std::vector<AllocationResult> results;
};

// Where Prepare reads a claim by namespace and name: the API server (kube/), or a test's table.
class ClaimSource {
 public:
  virtual ~ClaimSource() = default;
  // The claim, or an error saying what failed and what to check; safe to call from any thread.
  virtual jcr::Result<Claim> get(const std::string& ns, const std::string& name) = 0;
};

}  // namespace dra
