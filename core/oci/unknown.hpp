// Members that the 1.1.0 model does not know. Every record keeps those it was given, so that a
// rewrite carries them through instead of losing what the engine wrote.
#pragma once

#include <string>
#include <vector>

namespace oci {

struct UnknownMember {
  std::string name;   // as read: escapes resolved, bytes that are not UTF-8 replaced by U+FFFD
  std::string value;  // the value as compact JSON, exactly as it is written back
  bool operator==(const UnknownMember&) const = default;
};

// In input order, one entry per name: where the name first appeared, with its last value.
using UnknownMembers = std::vector<UnknownMember>;

}  // namespace oci
