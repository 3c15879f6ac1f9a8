#include "core/base/logging.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/base/text.hpp"

namespace jcr {
namespace {

std::optional<LineLogger> gFileLogger;
const LineLogger gStderrLogger(STDERR_FILENO);

}  // namespace

std::mutex& localTimeLock() {
  static std::mutex lock;
  return lock;
}

std::string rfc3339(time_t t) {
  struct tm tm {};
  {
    std::lock_guard<std::mutex> hold(localTimeLock());
    localtime_r(&t, &tm);
  }
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string lineTimestamp() {
  time_t now = time(nullptr);
  struct tm tm {};
  {
    std::lock_guard<std::mutex> hold(localTimeLock());
    localtime_r(&now, &tm);
  }
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LineLogger::print(std::string_view message) const {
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
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  if (n > 0) {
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
