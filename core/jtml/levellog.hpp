// The levelled logger: key=value text lines on standard error, fixed at info level.
//
//   time="2026-12-15T03:04:05+01:00" level=error msg="..."
//
// When standard error is a terminal the line takes the terminal form instead:
// the level word in capitals cut to four letters, in colour, the whole seconds since the process
// started in brackets, and the message, its control characters escaped, padded to 44 characters.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace jtml::levellog {

// Levels numbered from the most severe; a line is written when its number is at most kThreshold.
enum class Level { panic = 0, fatal = 1, error = 2, warn = 3, info = 4, debug = 5, trace = 6 };
inline constexpr Level kThreshold = Level::info;
constexpr bool enabled(Level l) {
  return static_cast<int>(l) <= static_cast<int>(kThreshold);
}

// A value as it appears after "key=": bare when it holds only letters, digits and -._/@^+,
// else between double quotes with backslash escapes.
std::string value(std::string_view v);
// One line, newline included. `now` is the entry's time, `elapsed` the seconds since start.
std::string formatLine(Level level, std::string_view msg, bool terminal, time_t now, long elapsed);

// Writes one line in a single write(2), when the level is enabled.
void write(Level level, std::string_view msg);

inline void error(std::string_view msg) {
  write(Level::error, msg);
}
inline void info(std::string_view msg) {
  write(Level::info, msg);
}
// Debug lines are built only when the debug level is enabled, which it never is here:
// `make` returns the message and is not called at all.
template <class F>
void debug(F&& make) {
  if constexpr (enabled(Level::debug)) write(Level::debug, make());
}

}  // namespace jtml::levellog
