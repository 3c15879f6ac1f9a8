#include "shim/error_exit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "shim/args.hpp"

namespace jcr {
namespace {

// The longest text a hole takes.
constexpr size_t kHoleRoom = 256;

std::string gProgramName;
std::span<const char* const> gCommandLine;

// A JSON string with quotes, backslashes and control characters escaped.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s, JsonEscapes::Controls);
  return out;
}

}  // namespace

void setProgramName(std::string_view argv0) {
  gProgramName.assign(argv0);
}

const std::string& programName() {
  return gProgramName;
}

void setCommandLine(std::span<const char* const> argv) {
  gCommandLine = argv;
}

PreparedErrorExit::PreparedErrorExit(std::string_view context, std::string_view before,
                                     std::string_view after)
    : utcOffset_(localOffset(time(nullptr))) {
  // Appended, not formatted: an error may quote a value with a NUL in it, and the lines escape
  // every control character of the message. The hole is plain text, so escaping the pieces on
  // either side of it escapes the whole.
  const std::string head = std::string(context) + ": " + std::string(before);
  const std::string tail(after);
  auto line = [&](int fd, const std::string& prefix) {
    return Output{fd,
                  {},
                  {{Kind::lineStamp, {}},
                   {Kind::text, escapeControls(prefix + head)},
                   {Kind::hole, {}},
                   {Kind::text, escapeControls(tail) + "\n"}}};
  };
  if (const LineLogger* f = fileLogger()) outputs_.push_back(line(f->fd(), "ERROR: "));
  outputs_.push_back(line(STDERR_FILENO, "ERROR: " + gProgramName + ": "));
  // The engine's runtime log file, in runc's own forms: a JSON object for "--log-format json",
  // else a logfmt line; containerd and Docker show a failed runtime's error only from there.
  const GlobalOptions g = scanGlobalOptions(gCommandLine);
  if (!g.log.empty()) {
    std::string open = jsonString(head), close = jsonString(tail);
    open.pop_back();    // the closing quote comes after the hole and the tail
    close.erase(0, 1);  // the opening quote came before the head
    Output log{-1, g.log, {}};
    if (g.logFormat == "json") {
      log.segments = {{Kind::text, "{\"level\":\"error\",\"msg\":" + open},
                      {Kind::hole, {}},
                      {Kind::text, close + ",\"time\":\""},
                      {Kind::rfc3339Stamp, {}},
                      {Kind::text, "\"}\n"}};
    } else {
      log.segments = {{Kind::text, "time=\""},
                      {Kind::rfc3339Stamp, {}},
                      {Kind::text, "\" level=error msg=" + open},
                      {Kind::hole, {}},
                      {Kind::text, close + "\n"}};
    }
    outputs_.push_back(std::move(log));
  }
  size_t room = 0;
  for (const Output& o : outputs_) {
    size_t n = 0;
    for (const Segment& seg : o.segments) n += seg.kind == Kind::text ? seg.text.size() : 0;
    room = std::max(room, n);
  }
  buffer_.resize(room + 2 * kStampRoom + kHoleRoom);
}

void PreparedErrorExit::run(std::string_view hole) const noexcept {
  if (hole.size() > kHoleRoom) hole = hole.substr(0, kHoleRoom);
  const time_t now = time(nullptr);
  for (const Output& o : outputs_) {
    char* p = buffer_.data();
    for (const Segment& seg : o.segments) {
      switch (seg.kind) {
        case Kind::text:
          std::memcpy(p, seg.text.data(), seg.text.size());
          p += seg.text.size();
          break;
        case Kind::hole:
          std::memcpy(p, hole.data(), hole.size());
          p += hole.size();
          break;
        case Kind::lineStamp:
          p += formatStamp(p, now, utcOffset_, StampForm::line);
          break;
        case Kind::rfc3339Stamp:
          p += formatStamp(p, now, utcOffset_, StampForm::rfc3339);
          break;
      }
    }
    int fd = o.fd;
    // O_NONBLOCK: the error exit never waits for a reader of a FIFO.
    if (!o.path.empty())
      fd = ::open(o.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) continue;
    // One write per line; a short or failed write is not retried.
    ssize_t ignored = ::write(fd, buffer_.data(), static_cast<size_t>(p - buffer_.data()));
    (void)ignored;
  }
  _exit(1);
}

void exitWithError(const Error& err, std::string_view context) {
  PreparedErrorExit(context, err.message(), "").run("");
}

}  // namespace jcr
