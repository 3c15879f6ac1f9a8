// The claim source of the running driver: ResourceClaims read from the API server.
#pragma once

#include <memory>

#include "core/base/result.hpp"
#include "dra/claims.hpp"
#include "dra/options.hpp"

namespace dra {

// The API server's ResourceClaims through --kubeconfig or the in-cluster configuration.
jcr::Result<std::unique_ptr<ClaimSource>> apiServerClaims(const Options& options);

}  // namespace dra
