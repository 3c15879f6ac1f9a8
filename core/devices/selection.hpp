// Device selection: from a visible-devices value to the list of device node paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace jcr {

// The control node, always the first path handed to device injection.
inline constexpr std::string_view kControlNode = "/dev/jttools";

// The value with Unicode white space removed from both ends (never from inside).
// Invalid UTF-8 at an end is not white space and stays.
std::string_view trimSpace(std::string_view text);

// Splits a visible-devices value into device identifiers. The keyword "all" is recognised
// only as the whole trimmed value; otherwise every comma splits, each item is trimmed, empty
// items are kept and repeated ones dropped. Digits mean nothing here. Never fails.
Result<std::vector<std::string>> parseDevices(std::string_view visibleDevices);

// Each distinct text of data once, at the place of its first occurrence.
std::vector<std::string> removeDuplication(const std::vector<std::string>& data);

// "/dev/" joined with a node name that the library gave for the device with identifier `id`.
// The name must stay below /dev and name a node: an empty name, an absolute one, one with a ".."
// part, or one that ends in "/" or "." is an error naming the card or die and the name.
// Subdirectories are fine ("dri/renderD128").
Result<std::string> nodePath(std::string_view id, std::string_view name);

// The node path list of a visible-devices value: the control node, then the nodePath of every
// node name of every chosen device, each path once. Identifiers are positions or stable IDs
// (core/devices/identity.hpp); "device not found" for one the host lacks now. The inventory is
// read (and the library released) before any lookup.
Result<std::vector<std::string>> getPciePaths(std::string_view visibleDevices);

}  // namespace jcr
