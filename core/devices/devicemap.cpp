#include "core/devices/devicemap.hpp"

#include <utility>
#include <vector>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/devices/render.hpp"
#include "core/jtml/detail.hpp"

namespace jcr {
namespace {

// The logger escapes control characters inside a line; a library text that ends a line is escaped
// here, so that a line break at its end shows too.
void trace(const std::string& line) {
  if (const LineLogger* log = fileLogger()) log->print(line);
}

std::string dieKey(size_t card, size_t die) {
  return std::to_string(card) + "." + std::to_string(die);
}

// JT24 hosts: every card through the JT24 builders. The card entry is die record 0 carrying
// the nodes of all the card's dies.
Result<DeviceMap> buildJT24(const std::vector<jtml::jtmlJX300CardInfo>& cards, bool scope) {
  DeviceMap all;
  DeviceMap die;
  for (size_t c = 0; c < cards.size(); ++c) {
    Result<std::vector<jtml::Device>> dies = jtml::JT24NewDieDevice(cards[c]);
    if (!dies) return dies.error();
    std::vector<std::string> allPaths;
    for (size_t d = 0; d < dies->size(); ++d) {
      const jtml::Device& record = (*dies)[d];
      std::string key = dieKey(c, d);
      die[key] = record;
      allPaths.insert(allPaths.end(), record.Paths.begin(), record.Paths.end());
      trace(">>>>jentorDeviceListDie " + key + "::: " + jtml::detail::plain(record));
    }
    std::string key = std::to_string(c);
    if (!dies->empty()) {
      jtml::Device card = dies->front();
      card.Paths = std::move(allPaths);
      all[key] = card;
      die[key] = std::move(card);
    }
    trace(">>>>jentorDeviceListAll " + key + "::: " + plain(all));
  }
  DeviceMap& result = scope ? die : all;
  trace(">>>>jentorDeviceList ::: " + plain(result));
  return std::move(result);
}

// JX300-family hosts: the card-wide record under the card, die records only when asked.
Result<DeviceMap> buildJX300(const std::vector<jtml::jtmlJX300CardInfo>& cards, bool scope) {
  DeviceMap map;
  for (size_t c = 0; c < cards.size(); ++c) {
    Result<jtml::Device> card = jtml::NewDevice(cards[c]);
    if (!card) return card.error();
    std::string key = std::to_string(c);
    trace("[device " + key + "]::: " + jtml::detail::plain(*card));
    map[key] = std::move(card).value();
    if (!scope) continue;
    Result<std::vector<jtml::Device>> dies = jtml::NewDieDevice(cards[c]);
    if (!dies) return dies.error();
    for (size_t d = 0; d < dies->size(); ++d) map[dieKey(c, d)] = std::move((*dies)[d]);
  }
  return map;
}

// Runs work on the card list between Init and Shutdown; the shut-down runs exactly once on every
// way out after a successful Init, and its result is logged, never returned.
template <class T, class Work>
Result<T> librarySession(Work work) {
  if (Status s = jtml::Init(); !s) return s.error();
  Result<std::vector<jtml::jtmlJX300CardInfo>> cards = jtml::GetDeviceInfoList();
  Result<T> result = cards ? work(*cards) : Result<T>(cards.error());
  Status s = jtml::Shutdown();
  trace("Shutdown of jtml returned:" +
        (s ? std::string("<nil>") : escapeControls(s.error().message())));
  return result;
}

}  // namespace

Result<DeviceMap> buildDeviceMap(const std::vector<jtml::jtmlJX300CardInfo>& cards, bool scope) {
  // No card, no family to choose: nothing to file.
  if (cards.empty()) return DeviceMap{};
  // The first card decides the family of the whole host.
  Result<jtml::Device> first = jtml::NewDevice(cards.front());
  if (!first) return first.error();
  trace("deviceCardType: " + escapeControls(first->CardType));
  if (isJT24Host(first->CardType)) return buildJT24(cards, scope);
  return buildJX300(cards, scope);
}

Result<DeviceMap> getDeviceMap(bool scope) {
  return librarySession<DeviceMap>([scope](const std::vector<jtml::jtmlJX300CardInfo>& cards) {
    return buildDeviceMap(cards, scope);
  });
}

Result<Inventory> getInventory() {
  return librarySession<Inventory>(
      [](const std::vector<jtml::jtmlJX300CardInfo>& cards) -> Result<Inventory> {
        Result<DeviceMap> map = buildDeviceMap(cards, true);
        if (!map) return map.error();
        Inventory inventory{std::move(map).value(), {}};
        // A bus id cut inside a character by its field loses that character: it stays text.
        for (const jtml::jtmlJX300CardInfo& c : cards)
          inventory.busIds.emplace_back(wholeCharacters(jtml::fieldText(c.pciInfo.busId)));
        return inventory;
      });
}

}  // namespace jcr
