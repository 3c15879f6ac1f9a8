/*
 * Formats timestamped lines and writes each one with a single write(2) per LineLogger, keeping an
 * optional process-wide debug-log logger and a fixed standard-error one. formatStamp builds
 * timestamps from a time and a UTC offset with integer arithmetic only. localOffset supplies that
 * offset under localTimeLock.
 */
#include "core/base/logging.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/base/text.hpp"

namespace jcr {
namespace {

// Empty until setFileLogger; a later call rebuilds it in place on the new descriptor.
std::optional<LineLogger> gFileLogger;
const LineLogger gStderrLogger(STDERR_FILENO);

}  // namespace

std::mutex& localTimeLock() {
  static std::mutex lock;
  return lock;
}

long localOffset(time_t t) {
  struct tm tm {};
  // localtime_r can read shared time-zone state, so it runs under the lock.
  std::lock_guard<std::mutex> hold(localTimeLock());
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

size_t formatStamp(char* out, time_t t, long utcOffset, StampForm form) {
  // Days since 1970-01-01 to the civil date, for the proleptic Gregorian calendar.
  int64_t secs = static_cast<int64_t>(t) + utcOffset;
  // Floor division, so times before the epoch fall on the previous day: secs -1 gives days -1 and
  // rem 86399, which is 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Counts days from March 1 of year 0, so each leap day falls at the end of its year: t 0 at
  // offset 0 traces to era 4, doy 306 and mp 10, giving 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char* p = out;
  // Writes v zero-padded to width digits, filling from the last digit back.
  auto put = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  const bool line = form == StampForm::line;
  put(year, 4);
  *p++ = line ? '/' : '-';
  put(month, 2);
  *p++ = line ? '/' : '-';
  put(day, 2);
  *p++ = line ? ' ' : 'T';
  put(rem / 3600, 2);
  *p++ = ':';
  put(rem % 3600 / 60, 2);
  *p++ = ':';
  put(rem % 60, 2);
  // The line form ends in a blank before the message and carries no offset.
  if (line) {
    *p++ = ' ';
  } else if (utcOffset == 0) {
    *p++ = 'Z';
  } else {
    long off = utcOffset < 0 ? -utcOffset : utcOffset;
    *p++ = utcOffset < 0 ? '-' : '+';
    put(off / 3600, 2);
    *p++ = ':';
    put(off % 3600 / 60, 2);
  }
  return static_cast<size_t>(p - out);
}

std::string rfc3339(time_t t) {
  char buf[kStampRoom];
  return std::string(buf, formatStamp(buf, t, localOffset(t), StampForm::rfc3339));
}

std::string lineTimestamp() {
  time_t now = time(nullptr);
  char buf[kStampRoom];
  return std::string(buf, formatStamp(buf, now, localOffset(now), StampForm::line));
}

void LineLogger::print(std::string_view message) const {
  // One trailing line break is dropped so that escapeControls does not turn it into \n; the logger
  // adds its own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = lineTimestamp();
  line += escapeControls(message);
  line += '\n';
  // One write per line; a short or failed write is not retried.
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

void LineLogger::printf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures; ap2 was copied beforehand because this pass uses up ap.
  int n = vsnprintf(nullptr, 0, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized): set above
  va_end(ap);
  std::string msg;
  if (n > 0) {
    // One extra byte for vsnprintf's terminating NUL, cut away afterwards; when n is zero or
    // negative, only the timestamp is printed.
    msg.resize(static_cast<size_t>(n) + 1);
    vsnprintf(msg.data(), msg.size(), fmt, ap2);
    msg.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  print(msg);
}

const LineLogger* fileLogger() {
  return gFileLogger ? &*gFileLogger : nullptr;
}
void setFileLogger(int fd) {
  gFileLogger.emplace(fd);
}
const LineLogger& stderrLogger() {
  return gStderrLogger;
}

}  // namespace jcr
