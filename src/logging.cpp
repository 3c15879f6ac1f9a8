/*
 * Writes timestamped log lines to a descriptor, one write per line: either to the debug log set
 * with setFileLogger or to standard error. The file logger is absent until it is set, and callers
 * check fileLogger() for null, so without a debug log their lines are dropped. exitWithError
 * writes the failure to both loggers and ends the process at once.
 */
#include "logging.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>

namespace jcr {
namespace {

std::optional<LineLogger> gFileLogger;
const LineLogger gStderrLogger(STDERR_FILENO);
std::string gProgramName;

}  // namespace

std::string lineTimestamp() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  // Local time as year/month/day hour:minute:second followed by a space, so the message follows
  // directly.
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LineLogger::print(std::string_view message) const {
  std::string line = lineTimestamp();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line; a short or failed write is not retried.
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

void LineLogger::printf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // A first pass measures the text, and ap2 is needed because that pass uses up ap. Room for the
  // terminator is added and then trimmed off; a format error (n < 0) leaves an empty message.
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

const LineLogger* fileLogger() { return gFileLogger ? &*gFileLogger : nullptr; }
void setFileLogger(int fd) { gFileLogger.emplace(fd); }
const LineLogger& stderrLogger() { return gStderrLogger; }

void setProgramName(std::string_view argv0) { gProgramName.assign(argv0); }
const std::string& programName() { return gProgramName; }

void exitWithError(const Error& err, std::string_view context) {
  std::string ctx(context);
  if (const LineLogger* f = fileLogger()) {
    f->printf("ERROR: %s: %s\n", ctx.c_str(), err.message().c_str());
  }
  stderrLogger().printf("ERROR: %s: %s: %s\n", gProgramName.c_str(), ctx.c_str(),
                        err.message().c_str());
  // _exit skips exit handlers and stdio buffers; the log lines are already out, because they were
  // written by direct write calls.
  _exit(1);
}

}  // namespace jcr
