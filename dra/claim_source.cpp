#include "dra/claim_source.hpp"

namespace dra {
namespace {

// Until the REST client lands (dra/kube/), every claim read fails and says so; registration,
// empty requests and Unprepare work without it.
class NoApiServer final : public ClaimSource {
 public:
  jcr::Result<Claim> get(const std::string&, const std::string&) override {
    return jcr::Error::text(
        "this build of jentor-dra-driver cannot read ResourceClaims from the API server yet");
  }
};

}  // namespace

jcr::Result<std::unique_ptr<ClaimSource>> apiServerClaims(const Options&) {
  return std::unique_ptr<ClaimSource>(new NoApiServer);
}

}  // namespace dra
