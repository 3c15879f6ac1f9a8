// A JSON value of any kind, for the one member of the model that holds one
// (windows.credentialSpec). Numbers are kept as doubles; object keys are kept unique and in
// ascending byte order, so an object writes back the way it is stored.
#pragma once

#include <string>
#include <vector>

namespace oci {

struct Any {
  enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  // Array: the elements. Object: the member values, parallel to keys.
  std::vector<Any> items;
  std::vector<std::string> keys;
};

}  // namespace oci
