// A JSON value of any kind, for the one member of the model that holds one
// (windows.credentialSpec). It is kept as the compact text it is written back as: object keys
// unique and in ascending byte order, numbers in their shortest form.
#pragma once

#include <string>

namespace oci {

struct Any {
  std::string json;
};

}  // namespace oci
