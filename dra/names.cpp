/*
 * Turns the stable IDs of the host's cards and dies into DNS-label device names and builds the
 * table from name to device. namedDevices passes every position of the inventory through
 * deviceName and drops IDs that give no valid name. When two IDs give one name, both devices are
 * dropped. overlap then compares named devices by stable ID, by die flag and by their card's name.
 */
#include "dra/names.hpp"

#include <set>

#include "core/devices/identity.hpp"

namespace dra {
namespace {

// 1 to 63 characters of lower-case letters, digits and '-', starting and ending with a letter or
// digit.
bool dnsLabel(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 63 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-') return false;
  return true;
}

}  // namespace

std::string deviceName(std::string_view stableId) {
  std::string_view card = stableId;
  std::string_view die;
  // The die is split off only when "-die" is followed by at least one character and by digits
  // only: "0000:3b:00.0-die1" gives card "0000:3b:00.0" and die "1", while "x-diex" stays whole.
  if (size_t at = stableId.rfind("-die");
      at != std::string_view::npos && at + 4 < stableId.size() &&
      stableId.find_first_not_of("0123456789", at + 4) == std::string_view::npos) {
    card = stableId.substr(0, at);
    die = stableId.substr(at + 4);
  }
  if (card.starts_with("card")) card.remove_prefix(4);
  std::string name = "card-";
  for (char c : card) {
    if (c == ':' || c == '.')
      name += '-';
    else if (c >= 'A' && c <= 'Z')
      name += static_cast<char>(c - 'A' + 'a');
    else
      name += c;
  }
  if (!die.empty()) name += "-die-" + std::string(die);
  return dnsLabel(name) ? name : std::string();
}

std::map<std::string, NamedDevice> namedDevices(const jcr::Inventory& inventory) {
  jcr::StableIds ids = jcr::stableIds(inventory);
  std::map<std::string, NamedDevice> named;
  std::set<std::string>
      shared;  // names that two stable IDs map to ("0000:AF:00.0", "0000:af:00.0")
  for (const auto& [position, id] : ids.idOf) {
    std::string name = deviceName(id);
    // Once a name is shared it stays excluded, so a third ID giving it is not admitted either.
    if (name.empty() || shared.count(name)) continue;
    if (named.count(name)) {
      named.erase(name);
      shared.insert(name);
      continue;
    }
    NamedDevice d;
    d.stableId = id;
    d.position = position;
    d.die = jcr::isDieKey(position);
    auto card = ids.idOf.find(std::string(jcr::cardKey(position)));
    // The card's name is taken from the stable ID at the card's position; it is empty when that
    // position has none.
    d.card = card == ids.idOf.end() ? std::string() : deviceName(card->second);
    named.emplace(std::move(name), std::move(d));
  }
  return named;
}

bool overlap(const NamedDevice& a, const NamedDevice& b) {
  if (a.stableId == b.stableId) return true;
  // Two dies never overlap, even on one card; otherwise the devices overlap only when both record
  // the same non-empty card name.
  if (a.die && b.die) return false;
  return !a.card.empty() && a.card == b.card;
}

}  // namespace dra
