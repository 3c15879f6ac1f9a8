#include "logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "quote.hpp"

namespace jcr {
namespace {

std::optional<LineLogger> gFileLogger;
const LineLogger gStderrLogger(STDERR_FILENO);
std::string gProgramName;
int gArgc = 0;
const char* const* gArgv = nullptr;

// The value of runc's global option NAME ("--NAME VALUE" or "--NAME=VALUE"; runc also takes a
// single dash), the last one given, or empty.
std::string_view optionValue(std::string_view name) {
  std::string_view value;
  for (int i = 1; i < gArgc; ++i) {
    std::string_view a = gArgv[i];
    if (a == "--") break;  // the container's own arguments follow
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    if (a == name && i + 1 < gArgc) {
      value = gArgv[++i];
    } else if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
      value = a.substr(name.size() + 1);
    }
  }
  return value;
}

// A JSON string with quotes, backslashes and control characters escaped.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Appends one error record to the runtime log file that the engine named, in runc's own forms:
// a JSON object for "--log-format json", else a logfmt line.
void writeRuntimeLog(const std::string& message) {
  std::string path(optionValue("log"));
  if (path.empty()) return;
  std::string record;
  if (optionValue("log-format") == "json") {
    record = "{\"level\":\"error\",\"msg\":" + jsonString(message) + ",\"time\":\"" +
             rfc3339(time(nullptr)) + "\"}\n";
  } else {
    record =
        "time=\"" + rfc3339(time(nullptr)) + "\" level=error msg=" + jsonString(message) + "\n";
  }
  // O_NONBLOCK: the error exit never waits for a reader of a FIFO.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, record.data(), record.size());
  (void)ignored;
}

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

void setProgramName(std::string_view argv0) {
  gProgramName.assign(argv0);
}
const std::string& programName() {
  return gProgramName;
}
void setCommandLine(int argc, const char* const* argv) {
  gArgc = argc;
  gArgv = argv;
}

void exitWithError(const Error& err, std::string_view context) {
  // Appended, not formatted: an error may quote a value with a NUL in it, and the line logger
  // escapes every byte of the message.
  std::string record = std::string(context) + ": " + err.message();
  if (const LineLogger* f = fileLogger()) f->print("ERROR: " + record + "\n");
  stderrLogger().print("ERROR: " + gProgramName + ": " + record + "\n");
  writeRuntimeLog(record);
  _exit(1);
}

}  // namespace jcr
