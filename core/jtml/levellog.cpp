/*
 * Formats and writes the levelled log lines. write drops lines above the threshold, decides once
 * whether standard error is a terminal, and passes the current time and the seconds since gStart
 * to formatLine. formatLine builds either the coloured terminal form or the key=value form.
 */
#include "core/jtml/levellog.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/jtml/detail.hpp"

namespace jtml::levellog {
namespace {

// Taken during static initialisation, so elapsed counts from about the start of the process.
const time_t gStart = time(nullptr);

const char* levelWord(Level l) {
  switch (l) {
    case Level::panic:
      return "panic";
    case Level::fatal:
      return "fatal";
    case Level::error:
      return "error";
    case Level::warn:
      return "warning";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  return "unknown";
}

int colour(Level l) {
  switch (l) {
    case Level::debug:
    case Level::trace:
      return 37;  // grey
    case Level::warn:
      return 33;  // yellow
    case Level::info:
      return 36;  // cyan
    default:
      return 31;  // red: error and above
  }
}

bool bareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string value(std::string_view v) {
  for (char c : v) {
    if (!bareChar(c)) return detail::quote(v);
  }
  return std::string(v);
}

std::string formatLine(Level level, std::string_view msg, bool terminal, time_t now, long elapsed) {
  std::string line;
  if (terminal) {
    std::string word = levelWord(level);
    // Subtracting 'a' assumes lowercase letters only, which every levelWord result is. Cutting to
    // four letters gives PANI, FATA, ERRO, WARN, INFO, DEBU and TRAC.
    for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
    word.resize(4);
    char head[64];
    // Pads elapsed with zeros to four digits, so 7 gives [0007]; the colour is reset right after
    // the word.
    snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04ld] ", colour(level), word.c_str(), elapsed);
    line = head;
    // Library texts reach a person's terminal here: no control character of theirs may move the
    // cursor, change colours or break the line.
    std::string shown = jcr::escapeControls(msg);
    line.append(shown);
    // Padding counts the escaped bytes, so a 10-byte message gets 34 blanks; longer messages are
    // not cut.
    if (shown.size() < 44) line.append(44 - shown.size(), ' ');
    line += " \n";
    return line;
  }
  // A message is quoted as soon as it holds any character outside the bare set, a blank included.
  line = "time=" + value(jcr::rfc3339(now)) + " level=" + value(levelWord(level)) +
         " msg=" + value(msg);
  line += '\n';
  return line;
}

void write(Level level, std::string_view msg) {
  if (!enabled(level)) return;
  // The first call fixes the form for the rest of the process.
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  time_t now = time(nullptr);
  std::string line = formatLine(level, msg, terminal, now, static_cast<long>(now - gStart));
  // A short or failed write is not retried.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace jtml::levellog
