#include "core/devices/render.hpp"

// Every rendering is built by appending to one string: g++ 12 at -O3 reports a false -Wrestrict
// (its bugs 105329 and 105651) for a literal prepended to a std::string temporary ("{" +
// std::to_string(..)).

namespace jcr {
namespace {

void appendHandle(std::string& s, const jtml::handle& h) {
  s += '{';
  s += std::to_string(h.dev);
  s += ' ';
  s += std::to_string(h.die);
  s += ' ';
  s += std::to_string(h.cardId);
  s += ' ';
  s += std::to_string(h.devIndex);
  s += '}';
}

void appendDevice(std::string& s, const jtml::Device& d) {
  s += '{';
  appendHandle(s, d.handle);
  s += ' ';
  s += d.UUID;
  s += ' ';
  s += d.CardType;
  s += ' ';
  s += std::to_string(d.DeviceID);
  s += ' ';
  s += std::to_string(d.DieID);
  s += " [";
  for (size_t i = 0; i < d.Paths.size(); ++i) {
    if (i > 0) s += ' ';
    s += d.Paths[i];
  }
  s += "] ";
  s += d.Model;
  s += '}';
}

}  // namespace

std::string plain(const jtml::handle& h) {
  std::string s;
  appendHandle(s, h);
  return s;
}

std::string plain(const jtml::Device& d) {
  std::string s;
  appendDevice(s, d);
  return s;
}

std::string plain(const std::map<std::string, jtml::Device>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [key, device] : m) {
    if (!first) s += ' ';
    first = false;
    s += key;
    s += ':';
    appendDevice(s, device);
  }
  s += ']';
  return s;
}

}  // namespace jcr
