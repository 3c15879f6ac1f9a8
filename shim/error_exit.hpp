// The error exit: the one way the shim ends with a failure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr {

// Element 0 of the command line, named by the error exit's standard-error line.
void setProgramName(std::string_view argv0);
const std::string& programName();
// The whole command line, kept for the error exit: when the engine gives runc a log file
// ("--log FILE", "--log=FILE", with "--log-format json" or text), the error exit appends its
// error there too, because containerd and Docker show a failed runtime's error only from that file.
void setCommandLine(std::span<const char* const> argv);

// Writes "ERROR: <context>: <error>" to the debug log (when open) and
// "ERROR: <program>: <context>: <error>" to standard error, appends a runc-style error record
// "<context>: <error>" to the engine's runtime log file when the command line names one, then
// ends the process with status 1.
[[noreturn]] void exitWithError(const Error& err, std::string_view context);

// exitOnError: returns at once when there is no error.
inline void exitOnError(const Status& s, std::string_view context) {
  if (!s.ok()) exitWithError(s.error(), context);
}
// The value of r, or the error exit.
template <class T>
T valueOrExit(Result<T>&& r, std::string_view context) {
  if (!r.ok()) exitWithError(r.error(), context);
  return std::move(r).value();
}

}  // namespace jcr
