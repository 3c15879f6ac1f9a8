#include "shim/error_exit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "shim/args.hpp"

namespace jcr {
namespace {

std::string gProgramName;
std::span<const char* const> gCommandLine;

// A JSON string with quotes, backslashes and control characters escaped.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s, JsonEscapes::Controls);
  return out;
}

// Appends one error record to the runtime log file that the engine named, in runc's own forms:
// a JSON object for "--log-format json", else a logfmt line.
void writeRuntimeLog(const std::string& message) {
  const GlobalOptions g = scanGlobalOptions(gCommandLine);
  const std::string& path = g.log;
  if (path.empty()) return;
  std::string record;
  if (g.logFormat == "json") {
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

void setProgramName(std::string_view argv0) {
  gProgramName.assign(argv0);
}

const std::string& programName() {
  return gProgramName;
}

void setCommandLine(std::span<const char* const> argv) {
  gCommandLine = argv;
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
