/*
 * Renders handles, device records and the device map as plain bracketed texts for logs, with
 * fields separated by single spaces.
 */
#include "render.hpp"

namespace jcr {

std::string plain(const jtml::handle& h) {
  return "{" + std::to_string(h.dev) + " " + std::to_string(h.die) + " " +
         std::to_string(h.cardId) + " " + std::to_string(h.devIndex) + "}";
}

std::string plain(const jtml::Device& d) {
  std::string s = "{" + plain(d.handle) + " " + d.UUID + " " + d.CardType + " " +
                  std::to_string(d.DeviceID) + " " + std::to_string(d.DieID) + " [";
  // Paths are joined by single spaces inside square brackets, so an empty list gives [].
  for (size_t i = 0; i < d.Paths.size(); ++i) {
    if (i > 0) s += ' ';
    s += d.Paths[i];
  }
  s += "] " + d.Model + "}";
  return s;
}

std::string plain(const std::map<std::string, jtml::Device>& m) {
  std::string s = "map[";
  bool first = true;
  // Entries come in the map's ascending byte order of keys, so "10" comes before "2"; each is
  // written as key:record.
  for (const auto& [key, device] : m) {
    if (!first) s += ' ';
    first = false;
    s += key + ":" + plain(device);
  }
  s += "]";
  return s;
}

}  // namespace jcr
