// The plugin's event log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS text".
#pragma once

#include <string_view>

namespace plugin {

// Keeps a descriptor of the standard error the plugin was started with, which the lines go to;
// call once at start.
void openLog();
void logLine(std::string_view text);

}  // namespace plugin
