// The error exit: the one way the shim ends with a failure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The error exit made ahead of time, for a signal handler, which may neither allocate nor read
// the time zone: every byte it writes but the timestamps and a hole in the error's message, which
// run() fills with a text of printable ASCII known only then. The debug log, the program's name
// and the runtime log file are those set when it is made.
class PreparedErrorExit {
 public:
  // The error's message will be before + hole + after.
  PreparedErrorExit(std::string_view context, std::string_view before, std::string_view after);
  // Writes what exitWithError writes and ends the process with status 1; async-signal-safe.
  [[noreturn]] void run(std::string_view hole) const noexcept;

 private:
  enum class Kind { text, lineStamp, rfc3339Stamp, hole };
  struct Segment {
    Kind kind;
    std::string text;
  };
  struct Output {
    int fd = -1;       // written to, when no path
    std::string path;  // opened for appending at run(), when set
    std::vector<Segment> segments;
  };
  std::vector<Output> outputs_;
  long utcOffset_ = 0;
  mutable std::vector<char> buffer_;  // room for the longest output, made beforehand
};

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
