// windows.credentialSpec, the one member of the model that holds any JSON value, while it is read.
// The reference decodes it into generic values (objects as maps, every number a 64-bit float)
// and writes those back: object keys unique and in ascending byte order, numbers in their
// shortest form, strings escaped as every other string. That output is not the input text with
// white space dropped (1.0 is written 1, 1E2 is written 100, {"z":..,"a":..} comes back with
// "a" first), so, unlike the members outside the model (carry.hpp), credentialSpec cannot be
// carried as the text read: it is read into a tree and written as text once complete (Any).
// Pinned by the golden cases credspec-numbers (the number forms) and all-members-reversed (key
// order), and by oci_codec_test (repeated keys, exponents out of range, 10000 levels). Internal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/oci/types.hpp"

namespace oci::detail {

// One value of the tree.
struct Node {
  enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  // Array: the elements. Object: the member values, parallel to keys.
  std::vector<Node> items;
  std::vector<std::string> keys;
};

// The type of a value inside the tree (the member itself is typeOf<Any>).
inline constexpr Type kNodeType{.kind = Kind::Any, .name = "any", .size = sizeof(Node)};

// The tree being read and the member it goes to when complete.
class AnyTree {
 public:
  // A fresh tree for the member at target; gives its root.
  Node& start(Any* target) {
    target_ = target;
    root_ = Node{};
    return root_;
  }
  bool isRoot(const void* node) const { return node == &root_; }
  // The whole value is read: the member takes it as compact text, and the tree goes.
  void finish();

 private:
  Node root_;
  Any* target_ = nullptr;
};

// An object is complete: keys sorted by their bytes; of a repeated key the last value counts.
void sortMembers(Node& object);

// A number of the tree as the reference reads it: correctly rounded, an underflow as zero (its
// sign kept); nothing on an overflow.
std::optional<double> parseDouble(const std::string& text);

// Appends x the way credentialSpec numbers are written: the shortest digits that read back as
// x, in plain notation for 1e-6 <= |x| < 1e21 and in exponent notation (e-7, e+21) otherwise.
void appendNumber(std::string& out, double x);

}  // namespace oci::detail
