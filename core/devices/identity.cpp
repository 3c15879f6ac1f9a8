#include "core/devices/identity.hpp"

#include <set>
#include <utility>

#include "core/base/text.hpp"

namespace jcr {
namespace {

bool positionShaped(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A bus id names the card only when it can travel in a visible-devices value and in a mount
// name unchanged, and cannot be taken for a position or the keyword.
bool usableBusId(std::string_view busId) {
  if (busId.empty() || positionShaped(busId) || busId == "all") return false;
  for (char c : busId)
    if (c == ',' || c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return true;
}

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

StableIds stableIds(const Inventory& inventory) {
  // The cards on which the library gives two dies the same number: their dies are named by
  // their slot instead, which tells them apart.
  std::set<std::string_view> repeating;
  std::set<std::pair<std::string_view, int>> numbers;
  for (const auto& [key, device] : inventory.map)
    if (isDieKey(key) && !numbers.emplace(cardKey(key), device.DieID).second)
      repeating.insert(cardKey(key));
  std::map<std::string, std::vector<std::string>> positions;
  for (const auto& [key, device] : inventory.map) {
    std::string_view card = cardKey(key);
    size_t c = std::stoul(std::string(card));
    // (Both arms a view: a std::string arm would make the view refer to a temporary.)
    std::string_view busId =
        c < inventory.busIds.size() ? std::string_view(inventory.busIds[c]) : std::string_view();
    std::string id =
        usableBusId(busId) ? std::string(busId) : "card" + std::to_string(device.DeviceID);
    if (isDieKey(key))
      id += "-die" +
            (repeating.count(card) ? std::string(dieSlot(key)) : std::to_string(device.DieID));
    positions[id].push_back(key);
  }
  StableIds ids;
  for (auto& [id, at] : positions) {
    if (at.size() > 1) {
      ids.ambiguous.emplace(id, at);
      continue;
    }
    ids.idOf[at.front()] = id;
    ids.positionOf[id] = at.front();
  }
  return ids;
}

bool looksStable(std::string_view id) {
  if (size_t die = id.rfind("-die"); die != std::string_view::npos && digits(id.substr(die + 4)))
    id = id.substr(0, die);
  if (id.starts_with("card")) return digits(id.substr(4));
  return id.find(':') != std::string_view::npos &&
         id.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

Result<std::string> resolve(const Inventory& inventory, const StableIds& ids, std::string_view id) {
  std::string key(id);
  if (inventory.map.count(key)) return key;
  if (auto it = ids.positionOf.find(key); it != ids.positionOf.end()) return it->second;
  if (auto it = ids.ambiguous.find(key); it != ids.ambiguous.end()) {
    std::string at;
    for (const std::string& p : it->second) at += (at.empty() ? "" : ", ") + p;
    return Error::text(
        "device not found: " + quoted(id) + " names more than one device (positions " + at +
        "): the library reports one bus id for several cards; name them by position");
  }
  if (looksStable(id))
    return Error::text("device not found: " + quoted(id) +
                       " is no card or die of this host now (a card removed, or an ID of another "
                       "node); jentor-ctk list shows the IDs");
  return Error::text("device not found");
}

}  // namespace jcr
