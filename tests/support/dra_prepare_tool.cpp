// The DRA driver's Prepare and Unprepare of one claim as a command, for e2e/dra_podman.sh: the test
// plays the scheduler (the claim's allocation is given here, as the API server would hold it) and
// the kubelet (it calls the driver's Preparer, the code behind both gRPC versions).
//   dra_prepare_tool prepare|unprepare PLUGINS_DIR CDI_DIR UID DEVICE...
// prepare prints the CDI device IDs, one a line; a refused claim prints its error and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "core/host/session.hpp"
#include "dra/prepare.hpp"

namespace {

class OneClaim final : public dra::ClaimSource {
 public:
  explicit OneClaim(dra::Claim c) : claim_(std::move(c)) {}
  jcr::Result<dra::Claim> get(const std::string&, const std::string&) override { return claim_; }

 private:
  dra::Claim claim_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: dra_prepare_tool prepare|unprepare PLUGINS_DIR CDI_DIR UID DEVICE...\n");
    return 2;
  }
  std::string verb = argv[1];
  dra::Options options;
  options.nodeName = "node-a";
  options.pluginsDir = argv[2];
  options.cdiDir = argv[3];
  std::string uid = argv[4];
  dra::Claim claim{uid, true, {}};
  for (int i = 5; i < argc; ++i)
    claim.results.push_back({"req", options.driverName, options.nodeName, argv[i], false});
  OneClaim source(claim);
  dra::Preparer preparer(options, source, [] { return jcr::session::hostDevices(); });
  if (jcr::Status s = preparer.load(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  if (verb == "unprepare") {
    std::string error = preparer.unprepare({{"default", uid, "claim"}})[uid];
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return error.empty() ? 0 : 1;
  }
  dra::PrepareAnswer a = preparer.prepare({{"default", uid, "claim"}})[uid];
  if (!a.error.empty()) {
    std::fprintf(stderr, "%s\n", a.error.c_str());
    return 1;
  }
  for (const dra::PreparedDevice& d : a.devices) std::printf("%s\n", d.cdiId.c_str());
  return 0;
}
