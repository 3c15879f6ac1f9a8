// The two line loggers: the debug log and standard error.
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

#include "core/base/result.hpp"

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

// Held while the local time is read. A fork in a threaded program holds it too, so that the child
// never starts with the C library's time-zone lock taken by another thread.
std::mutex& localTimeLock();

// A local time in RFC 3339 form with whole seconds and the zone offset ("Z" for UTC).
std::string rfc3339(time_t t);

// The timestamp prefix of a line, "YYYY/MM/DD HH:MM:SS ", for the current local time.
std::string lineTimestamp();

// The two timestamp forms above, written from a time and its zone's offset from UTC in seconds
// without the C library's time-zone code, so that a signal handler may write them too. `out` has
// room for kStampRoom bytes; returns the length written.
enum class StampForm { line, rfc3339 };
inline constexpr size_t kStampRoom = 32;
size_t formatStamp(char* out, time_t t, long utcOffset, StampForm form);

// The local zone's offset from UTC at time t, in seconds.
long localOffset(time_t t);

}  // namespace jcr
