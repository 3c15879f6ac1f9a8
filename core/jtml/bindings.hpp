// Status handling and the queries over the management library.
#pragma once

#include <cstdint>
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

// No error for status 0; otherwise an error-level line and the error
// "JTML lib func: <package path>.<function>, errorCode: <status>, msg: <library's text>".
// function names the query that got status, as users know it from these texts: spelled out at
// each call, so that it stays the same when the code is reorganised.
jcr::Status errorString(jtmlOpStatus status, std::string_view function);

// Loads the library and initialises it.
jcr::Status initialize();
jcr::Status shutdown();

// The most cards the program reads: a larger count from the library is refused.
inline constexpr uint32_t kMaxCards = 1024;
// The least capacity passed as jtmlGetCardInfo's third argument: the library is asked for as many
// records as it counts, at least this many, and the list has room for all of them.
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
