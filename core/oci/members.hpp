// The member tables of every record of the model. Internal to the codec.
#pragma once

#include "oci/types.hpp"

namespace oci::detail {

#include "oci/members.inc"

}  // namespace oci::detail
