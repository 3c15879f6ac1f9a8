// What a record was given beyond its values: the members that the 1.1.0 model does not know, which
// every record keeps so that a rewrite carries them through instead of losing what the engine
// wrote, and which known members were written.
#pragma once

#include <cstdint>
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

// Which known members of a record the decoded text wrote with a value other than null: bit i for
// the record's member i in the reference order. crun tells a member written empty ("", false, 0,
// [] or {}) from an absent one, so a rewrite for crun keeps those.
using WrittenMembers = uint64_t;

}  // namespace oci
