// The two line loggers (the debug log and standard error) and the error exit.
//
// Line form: "YYYY/MM/DD HH:MM:SS <message>" in local time, a line break added when
// the message lacks one. Each line goes out in one write(2), so that runs sharing
// the debug log (opened O_APPEND) interleave only whole lines. Failed writes are ignored.
// Messages carry texts from the container and the library: every control character or line
// separator in a message (but the one line break that may end it) is written escaped, so no text
// can break a line or forge one.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "result.hpp"

namespace jcr {

class LineLogger {
 public:
  explicit LineLogger(int fd) : fd_(fd) {}
  // One line: the timestamp, a blank, the message.
  void print(std::string_view message) const;
  // printf-style formatted line.
  void printf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The process-wide file logger over the debug log; null until setFileLogger.
const LineLogger* fileLogger();
void setFileLogger(int fd);
// The process-wide standard-error logger.
const LineLogger& stderrLogger();

// Element 0 of the command line, named by the error exit's standard-error line.
void setProgramName(std::string_view argv0);
const std::string& programName();
// The whole command line, kept for the error exit: when the engine gives runc a log file
// ("--log FILE", "--log=FILE", with "--log-format json" or text), the error exit appends its
// error there too, because containerd and Docker show a failed runtime's error only from that file.
void setCommandLine(int argc, const char* const* argv);

// Held while the local time is read. A fork in a threaded program holds it too, so that the child
// never starts with the C library's time-zone lock taken by another thread.
std::mutex& localTimeLock();

// A local time in RFC 3339 form with whole seconds and the zone offset ("Z" for UTC).
std::string rfc3339(time_t t);

// The timestamp prefix of a line, "YYYY/MM/DD HH:MM:SS ", for the current local time.
std::string lineTimestamp();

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
