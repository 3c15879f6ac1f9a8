/*
 * Turns the library's card records into Device records. The builders ask getHandle for a handle
 * per card or die and collect node names from the PCI and die entries into Paths. The JX300
 * builders take the die number from the die entry's first index byte and the PCI nodes from the
 * card record. The JT24 builders use the slot number as the die number and query the die's PCI
 * information through its handle.
 */
#include "core/jtml/jtml.hpp"

#include "core/jtml/bindings.hpp"
#include "core/jtml/detail.hpp"
#include "core/jtml/levellog.hpp"

namespace jtml {
namespace {

// For example, slot 16 gives "index out of range [16] with length 16".
jcr::Error indexError(int slot) {
  return jcr::Error::text("index out of range [" + std::to_string(slot) + "] with length " +
                          std::to_string(kMaxDies));
}

// Empty names are dropped, so a node the library left blank leaves no gap in Paths.
void appendName(std::vector<std::string>& paths, std::string name) {
  if (!name.empty()) paths.push_back(std::move(name));
}

// PCI nodes always come first, in base, version, control order.
void appendPcie(std::vector<std::string>& paths, const jtmlPciInfo& pci) {
  appendName(paths, fieldText(pci.pcieCardBaseInfo.name));
  appendName(paths, fieldText(pci.pcieCardVersionBaseInfo.name));
  appendName(paths, fieldText(pci.pcieCardCtlBaseInfo.name));
}

// Only the render node is placed under dri/, so renderD128 becomes dri/renderD128; the accelerator
// and video names stay bare.
void appendDie(std::vector<std::string>& paths, const jtmlDieBaseInfo& die) {
  appendName(paths, fieldText(die.jtaccBaseInfo.name));
  std::string render = fieldText(die.renderBaseInfo.name);
  if (!render.empty()) paths.push_back("dri/" + render);
  appendName(paths, fieldText(die.videoBaseInfo.name));
}

std::string cardType(const jtmlJX300CardInfo& card) {
  std::string type = fieldText(card.cardTypeName);
  return type.empty() ? std::string("JT2") : type;
}

// Appends the die number n, not the slot: card 5 with die 1 gives "5-1", and a null die gives "5".
std::string uuid(const jtmlJX300CardInfo& card, const jtmlDieBaseInfo* die, int n) {
  std::string id = std::to_string(card.cardId);
  return die ? id + "-" + std::to_string(n) : id;
}

// One die record per die entry, in slot order, with the given single-record builder.
template <class Build>
jcr::Result<std::vector<Device>> dieList(const jtmlJX300CardInfo& card, Build build) {
  std::vector<Device> list;
  for (uint32_t i = 0; i < card.dieNum; ++i) {
    // dieNum comes from the library and is checked against the array bound on each step, so a
    // count of 20 builds 16 records, then fails at slot 16 and discards them.
    if (i >= kMaxDies) return indexError(static_cast<int>(i));
    jcr::Result<Device> d = build(card, &card.dieInfo[i], static_cast<int>(i));
    // The first failing record aborts the whole list.
    if (!d.ok()) return d.error();
    list.push_back(std::move(d).value());
  }
  return list;
}

}  // namespace

jcr::Status Init() {
  return initialize();
}

jcr::Status Shutdown() {
  return shutdown();
}

jcr::Result<std::vector<jtmlJX300CardInfo>> GetDeviceInfoList() {
  deviceInfoResult r = deviceInfoGet();
  // Checks the status before using the cards; on failure any cards returned are dropped.
  if (!r.status.ok()) return r.status.error();
  return std::move(r.cards);
}

jcr::Result<Device> newDevice(const jtmlJX300CardInfo& card, const jtmlDieBaseInfo* die, int i) {
  // Only the lowest-addressed byte of dieIndex counts; on a little-endian host, val 0x0102 gives
  // die 2.
  int n = die ? die->dieIndex.bytes[0] : 0;
  jcr::Result<handle> h = getHandle(card.cardId, n);
  if (!h.ok()) return h.error();
  Device d;
  d.handle = *h;
  d.UUID = uuid(card, die, n);
  appendPcie(d.Paths, card.pciInfo);
  // A die record takes only slot i's nodes, while a card-wide record (i = -1) gathers the nodes of
  // every die up to dieNum.
  if (i >= 0) {
    if (i >= kMaxDies) return indexError(i);
    appendDie(d.Paths, card.dieInfo[i]);
  } else {
    for (uint32_t slot = 0; slot < card.dieNum; ++slot) {
      if (slot >= kMaxDies) return indexError(static_cast<int>(slot));
      appendDie(d.Paths, card.dieInfo[slot]);
    }
  }
  d.CardType = cardType(card);
  d.Model = d.CardType;
  d.DeviceID = card.cardId;
  d.DieID = n;
  levellog::debug([&] { return "device " + detail::detailed(d); });
  return d;
}

jcr::Result<Device> NewDevice(const jtmlJX300CardInfo& card) {
  return newDevice(card, nullptr, -1);
}

jcr::Result<std::vector<Device>> NewDieDevice(const jtmlJX300CardInfo& card) {
  // newDevice receives (card, &dieInfo[i], i) for each slot.
  jcr::Result<std::vector<Device>> list = dieList(card, newDevice);
  if (list.ok()) levellog::debug([&] { return "NewDieDevice device:" + detail::plain(*list); });
  return list;
}

jcr::Result<Device> JT24newDevice(const jtmlJX300CardInfo& card, const jtmlDieBaseInfo* die,
                                  int i) {
  // Here the die number is the slot position, not the dieIndex byte used by newDevice; a card-wide
  // call uses die 0.
  int n = die ? i : 0;
  jcr::Result<handle> h = getHandle(card.cardId, n);
  if (!h.ok()) return h.error();
  jtmlPciInfo pci;
  // Unlike newDevice, this takes the PCI node names from the die's own PCI record, so a failed
  // query fails the record.
  if (jcr::Status st = h->getDiePciInfo(pci); !st.ok()) return st.error();
  Device d;
  d.UUID = uuid(card, die, n);
  appendPcie(d.Paths, pci);
  // With i = -1 no die nodes are added at all, unlike newDevice's card-wide record.
  if (i >= 0) {
    if (i >= kMaxDies) return indexError(i);
    appendDie(d.Paths, card.dieInfo[i]);
  }
  levellog::info("devicePath:" + detail::stringList(d.Paths));
  d.CardType = cardType(card);
  d.Model = d.CardType;
  d.DeviceID = card.cardId;
  d.DieID = n;
  d.handle = *h;
  levellog::debug([&] { return "device " + detail::detailed(d); });
  return d;
}

jcr::Result<std::vector<Device>> JT24NewDieDevice(const jtmlJX300CardInfo& card) {
  jcr::Result<std::vector<Device>> list = std::vector<Device>{};
  // A card reporting no dies still yields one card-wide record, so a successful result is never
  // empty.
  if (card.dieNum == 0) {
    jcr::Result<Device> d = JT24newDevice(card, nullptr, -1);
    if (!d.ok()) return d.error();
    list->push_back(std::move(d).value());
  } else {
    list = dieList(card, JT24newDevice);
    if (!list.ok()) return list;
  }
  levellog::debug([&] { return "NewDieDevice device:" + detail::plain(*list); });
  return list;
}

}  // namespace jtml
