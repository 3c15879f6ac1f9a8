// The settings file and the debug log: read and opened in core/devices, where jentor-ctk reads and
// checks them too.
#pragma once

#include "core/devices/settings.hpp"
