#include "core/devices/selection.hpp"

#include <cstdio>
#include <optional>
#include <unordered_set>

#include "core/base/text.hpp"
#include "core/devices/devicemap.hpp"
#include "core/devices/identity.hpp"

namespace jcr {
namespace {

constexpr std::string_view kKeyword = "all";

// Whether c is white space by Unicode's White_Space property.
bool isSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:    // next line
    case 0xA0:    // no-break space
    case 0x1680:  // ogham space mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0x202F:  // narrow no-break space
    case 0x205F:  // medium mathematical space
    case 0x3000:  // ideographic space
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;  // en quad to hair space
}

// Length of the white space character that text starts with, 0 when there is none.
size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  CodePoint c = decodeUtf8(text);
  return c.len != 0 && isSpace(c.cp) ? c.len : 0;
}

// Length of the white space character that text ends with, 0 when there is none: the last
// character starts at the last byte that is no continuation byte, at most three bytes back.
size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (text[start] & 0xC0) == 0x80) --start;
  CodePoint c = decodeUtf8(text.substr(start));
  return c.len == text.size() - start && isSpace(c.cp) ? c.len : 0;
}

// Why the name is no plain text, empty when it is: a byte that is not UTF-8, or a character that
// engines refuse in a CDI spec, read as a line break, or that a terminal acts on (the controls,
// the line and paragraph separators, the byte order mark and the noncharacters).
std::string oddText(std::string_view name) {
  while (!name.empty()) {
    CodePoint c = decodeUtf8(name);
    if (c.len == 0) return "holds a byte that is not UTF-8 text";
    const char32_t cp = c.cp;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
        (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      return std::string("holds the character ") + hex +
             ", a control or non-text character that engines refuse or misread in a path";
    }
    name.remove_prefix(c.len);
  }
  return {};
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
  std::string why;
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
  if (why.empty()) why = oddText(name);
  if (why.empty()) return "/dev/" + std::string(name);
  std::string device = isDieKey(id) ? "die " : "card ";
  device += id;
  return Error::text("node name " + quoted(name) + " of " + device + " " + why +
                     "; check the management library (libjtml.so) that reports it");
}

namespace {

// The control node, then the nodePath of every node name of every chosen device, each once.
Result<std::vector<std::string>> pathsOf(const DeviceMap& chosen) {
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

// The choice of a value: every card of cards() for the keyword, else each identifier resolved in
// devices(), which is read (and the library released) before any lookup, so that the library is
// always consulted and its errors win.
template <class Cards, class Devices>
Result<std::vector<std::string>> choose(std::string_view visibleDevices, Cards cards,
                                        Devices devices) {
  if (trimSpace(visibleDevices) == kKeyword) {
    auto&& all = cards();  // a value of its own, or the host's, not copied
    if (!all) return all.error();
    return pathsOf(*all);
  }
  Result<std::vector<std::string>> ids = parseDevices(visibleDevices);
  if (!ids) return ids.error();
  auto&& inventory = devices();
  if (!inventory) return inventory.error();
  std::optional<StableIds> stable;  // made only when an identifier is no position
  DeviceMap chosen;
  for (const std::string& id : *ids) {
    auto at = inventory->map.find(id);
    if (at == inventory->map.end()) {
      if (!stable) stable = stableIds(*inventory);
      Result<std::string> position = resolve(*inventory, *stable, id);
      if (!position) return position.error();
      at = inventory->map.find(*position);
    }
    chosen.insert(*at);
  }
  return pathsOf(chosen);
}

}  // namespace

Result<std::vector<std::string>> getPciePaths(std::string_view visibleDevices) {
  return choose(
      visibleDevices, [] { return getDeviceMap(false); }, [] { return getInventory(); });
}

Result<std::vector<std::string>> getPciePaths(const HostDevices& host,
                                              std::string_view visibleDevices) {
  return choose(
      visibleDevices, [&host]() -> const Result<DeviceMap>& { return host.cards; },
      [&host]() -> const Result<Inventory>& { return host.devices; });
}

}  // namespace jcr
