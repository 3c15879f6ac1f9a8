// The members outside the 1.1.0 model while they are read. The reference drops them; a rewrite
// must not lose what the engine wrote (members of newer runtime-spec versions, vendor
// extensions), so each is kept in its record (unknown.hpp) as compact text and written back after
// the known members. The text is built from the parser's events as they come: white space
// dropped, strings escaped as every other string, numbers and literals as written. Of a name given
// more than once, one member stays, where the name first appeared, with the last value.
// Golden cases: unknown-every-level, post-110-members and rs-good-spec-example (compared with
// those members taken out, see tests/data/oci-golden/README.md); oci_codec_test has the rest
// (input order, repeated names, a record's members going with it). Internal.
#pragma once

#include <string>
#include <string_view>

#include "core/oci/unknown.hpp"

namespace oci::detail {

// The value of one member outside the model, copied while it is read.
class Carrier {
 public:
  // Whether a value is being copied.
  bool active() const { return active_; }
  // Whether some record was given a member outside the model.
  bool carriedAny() const { return carriedAny_; }
  // The next value is that of a member outside the model.
  void start() {
    active_ = true;
    comma_ = false;
  }
  // Within the value: '{' or '[' opens, '}' or ']' closes.
  void open(char bracket);
  void close(char bracket);
  void key(std::string_view name);
  void string(std::string_view s);
  // A number as written, true, false or null.
  void literal(std::string_view text);
  // The whole value is read: its text. Copying stops.
  std::string take();

 private:
  void comma();
  void quote(std::string_view s);
  std::string text_;
  bool active_ = false;
  bool comma_ = false;  // a comma comes before the next value or key
  bool carriedAny_ = false;
};

// Of a name given more than once, keeps one member, where the name first appeared, with the
// last value.
void keepLastValues(UnknownMembers& members);

}  // namespace oci::detail
