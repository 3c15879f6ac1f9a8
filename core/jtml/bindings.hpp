// Status handling and the queries over the management library.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/jtml/jtml.hpp"
#include "core/jtml/records.hpp"

namespace jtml {

// The program's module path; the binding's package path, which begins every status text,
// is the module path followed by "/internal/jtml".
inline constexpr std::string_view kModulePath = "jentor.com/jentor-container-runtime";
inline const std::string kPackagePath = std::string(kModulePath) + "/internal/jtml";

// The qualified name of the function at `where`: the package path, a point and the function's
// name, with the type name and a point before a method's name.
std::string getCallerName(std::source_location where = std::source_location::current());

// No error for status 0; otherwise an error-level line and the error
// "JTML lib func: <caller>, errorCode: <status>, msg: <library's text>".
// The caller is the function that calls errorString.
jcr::Status errorString(jtmlOpStatus status,
                        std::source_location caller = std::source_location::current());

jcr::Status init_();
jcr::Status shutdown();

// The most cards the program reads: a larger count from the library is refused.
inline constexpr uint32_t kMaxCards = 1024;
// The capacity passed as jtmlGetCardInfo's third argument; the list has room for at least as many.
inline constexpr uint32_t kCardInfoCapacity = 64;

struct countResult {
  uint32_t count = 0;
  jcr::Status status;
};
countResult getCount();

struct deviceInfoResult {
  uint32_t count = 0;
  std::vector<jtmlJX300CardInfo> cards;
  jcr::Status status;
};
deviceInfoResult deviceInfoGet();

jcr::Result<handle> getHandle(int cardId, int dieIndex);

}  // namespace jtml
