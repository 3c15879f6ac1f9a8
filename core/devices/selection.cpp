#include "core/devices/selection.hpp"

#include <array>
#include <unordered_set>

#include "core/base/text.hpp"
#include "core/devices/devicemap.hpp"

namespace jcr {
namespace {

constexpr std::string_view kKeyword = "all";

// UTF-8 encodings of the Unicode white space characters above ASCII. Each starts with a lead
// byte, so a match at either end of a text is a whole, valid character there.
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space character that text starts with, 0 when there is none.
size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (asciiSpace(text.front())) return 1;
  for (std::string_view w : kWideSpace) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the white space character that text ends with, 0 when there is none.
size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (asciiSpace(text.back())) return 1;
  for (std::string_view w : kWideSpace) {
    if (text.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

Result<std::vector<std::string>> parseDevices(std::string_view visibleDevices) {
  if (trimSpace(visibleDevices) == kKeyword) return std::vector<std::string>{std::string(kKeyword)};
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = visibleDevices.find(',', start);
    std::string_view item = visibleDevices.substr(start, comma - start);
    items.emplace_back(trimSpace(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return removeDuplication(items);
}

std::vector<std::string> removeDuplication(const std::vector<std::string>& data) {
  // Views into data: the set only remembers what was already taken.
  std::unordered_set<std::string_view> seen;
  seen.reserve(data.size());
  std::vector<std::string> result;
  for (const std::string& text : data) {
    if (seen.insert(text).second) result.push_back(text);
  }
  return result;
}

Result<std::string> nodePath(std::string_view id, std::string_view name) {
  std::string_view why;
  if (name.empty()) {
    why = "is empty";
  } else if (name.front() == '/') {
    why = "is absolute, but node names are relative to /dev";
  } else {
    for (size_t start = 0;;) {
      size_t slash = name.find('/', start);
      std::string_view part = name.substr(start, slash - start);
      if (part == "..") {
        why = "has a \"..\" part, which leads out of /dev";
        break;
      }
      if (slash == std::string_view::npos) {
        if (part.empty() || part == ".") why = "names a directory, not a node";
        break;
      }
      start = slash + 1;
    }
  }
  if (why.empty()) return "/dev/" + std::string(name);
  std::string device = id.find('.') == std::string_view::npos ? "card " : "die ";
  device += id;
  return Error::text("node name " + quoted(name) + " of " + device + " " + std::string(why) +
                     "; check the management library (libjtml.so) that reports it");
}

Result<std::vector<std::string>> getPciePaths(std::string_view visibleDevices) {
  DeviceMap chosen;
  if (trimSpace(visibleDevices) == kKeyword) {
    Result<DeviceMap> all = getDeviceMap(false);
    if (!all) return all.error();
    chosen = std::move(all).value();
  } else {
    Result<std::vector<std::string>> ids = parseDevices(visibleDevices);
    if (!ids) return ids.error();
    // Built before any lookup, so the library is always consulted (and its errors win).
    Result<DeviceMap> devices = getDeviceMap(true);
    if (!devices) return devices.error();
    for (const std::string& id : *ids) {
      auto it = devices->find(id);
      if (it == devices->end()) return Error::text("device not found");
      chosen.insert(*it);
    }
  }
  std::vector<std::string> paths{std::string(kControlNode)};
  for (const auto& [id, device] : chosen) {
    for (const std::string& node : device.Paths) {
      Result<std::string> path = nodePath(id, node);
      if (!path) return path.error();
      paths.push_back(std::move(path).value());
    }
  }
  return removeDuplication(paths);
}

}  // namespace jcr
