// The plugin's event log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS text".
#pragma once

#include <string_view>

namespace plugin {

// Keeps a descriptor of the standard error the plugin was started with; call once at start,
// before any library session (see library.hpp) points descriptor 2 elsewhere for a while.
void openLog();
void logLine(std::string_view text);

}  // namespace plugin
