// The management library binding: what the rest of the program uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/jtml/records.hpp"

namespace jtml {

// The library's handles for one card and one of its dies.
struct handle {
  uint64_t dev = 0;  // card handle
  uint64_t die = 0;  // die handle
  int cardId = 0;    // the library's card number
  int devIndex = 0;  // the die index given to getHandle

  // The PCI information of this handle's die, as the library left it also on failure.
  jcr::Status getDiePciInfo(jtmlPciInfo& info) const;
};

// One card or one die as the program sees it.
struct Device {
  jtml::handle handle;
  std::string UUID;                // "<cardId>" or "<cardId>-<die>"
  std::string CardType;            // the card type name, "JT2" when the library gives none
  int DeviceID = 0;                // the library's card number
  int DieID = 0;                   // the die number, 0 for a card-wide record
  std::vector<std::string> Paths;  // node names relative to /dev, in a fixed order
  std::string Model;               // the same as CardType
};

// Opens and initialises the library (bare name "libjtml.so" on the loader's path).
jcr::Status Init();
// Shuts the library down and closes it.
jcr::Status Shutdown();
// The card list, in the library's order.
jcr::Result<std::vector<jtmlJX300CardInfo>> GetDeviceInfoList();

// JX300-family builders: the card-wide record, and one record per die in slot order.
jcr::Result<Device> NewDevice(const jtmlJX300CardInfo& card);
jcr::Result<std::vector<Device>> NewDieDevice(const jtmlJX300CardInfo& card);
// JT24 builder: the card's die list, at least one record long.
jcr::Result<std::vector<Device>> JT24NewDieDevice(const jtmlJX300CardInfo& card);

// The single-record builders: `die` is the entry of slot i, or null with i = -1 for a card-wide
// record.
jcr::Result<Device> newDevice(const jtmlJX300CardInfo& card, const jtmlDieBaseInfo* die, int i);
jcr::Result<Device> JT24newDevice(const jtmlJX300CardInfo& card, const jtmlDieBaseInfo* die, int i);

}  // namespace jtml
