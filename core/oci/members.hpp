// The member tables of every record of the model. Internal to the codec.
#pragma once

#include "core/oci/types.hpp"

namespace oci::detail {

#include "core/oci/members.inc"

}  // namespace oci::detail
