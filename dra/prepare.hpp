// NodePrepareResources and NodeUnprepareResources, whatever the gRPC version: the claims' devices
// resolved on this host, their CDI specs written and removed, the checkpoint kept.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/devicemap.hpp"
#include "dra/checkpoint.hpp"
#include "dra/claims.hpp"
#include "dra/options.hpp"

namespace dra {

// One claim's entry in a Prepare answer: its devices, or why it failed (never both).
struct PrepareAnswer {
  std::vector<PreparedDevice> devices;
  std::string error;
};

// Reads the host's cards, dies and nodes in one library session (session::hostDevices).
using HostReader = std::function<jcr::Result<jcr::HostDevices>()>;

// The CDI spec file of a claim: <cdi-dir>/k8s.<driver>-claim_<uid>.json.
std::string claimSpecPath(const Options& options, const std::string& uid);

// "req/sub" -> "req": the kubelet matches containers' requests by the request's own name.
std::string requestName(const std::string& result);

class Preparer {
 public:
  Preparer(const Options& options, ClaimSource& claims, HostReader host);

  // Makes the data directory when missing and reads the checkpoint there (at start); an error
  // names the file and what to do.
  jcr::Status load();

  // One entry per distinct claim UID asked for; a claim's failure is its entry's error and never
  // touches another's. Calls are serialised with Unprepare.
  std::map<std::string, PrepareAnswer> prepare(const std::vector<ClaimRef>& claims);
  // One entry per distinct UID: empty on success, else the error. A claim never prepared
  // succeeds.
  std::map<std::string, std::string> unprepare(const std::vector<ClaimRef>& claims);

  // The prepared claims as the checkpoint holds them.
  Prepared prepared() const;

 private:
  // Prepares one claim whose API object was read; host is read on first need.
  jcr::Result<std::vector<PreparedDevice>> prepareOne(
      const ClaimRef& ref, const jcr::Result<Claim>& claim,
      std::optional<jcr::Result<jcr::HostDevices>>& host);

  const Options& options_;
  ClaimSource& claims_;
  HostReader host_;
  mutable std::mutex m_;  // one call at a time (dra-facts.md 1.5 item 4)
  Prepared prepared_;
};

}  // namespace dra
