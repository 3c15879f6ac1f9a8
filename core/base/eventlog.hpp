// The event log of the long-running programs (the device plugin, the DRA driver): one line per
// event on standard error, "YYYY/MM/DD HH:MM:SS text".
#pragma once

#include <string_view>

namespace jcr {

// Keeps a descriptor of the standard error the program was started with; call once at start,
// before any library session (core/host/session.hpp) points descriptor 2 elsewhere for a while.
void openEventLog();
void logEvent(std::string_view text);

}  // namespace jcr
