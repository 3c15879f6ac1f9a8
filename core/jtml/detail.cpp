/*
 * Builds the log renderings declared in the header. The detailed forms join a Go-like type name
 * with each field written as name:value: handles, indices and PCI numbers in hex, card and die
 * numbers in decimal, and texts quoted. The plain forms print only the values, separated by
 * blanks. Fixed-width text fields pass through fieldText before quoting, so no zero padding
 * reaches the output. The card-list form nests the PCI and node forms inside each card.
 */
#include "core/jtml/detail.hpp"

#include <cstdio>

#include "core/base/text.hpp"

namespace jtml::detail {
namespace {

// Writes lowercase hex with a 0x prefix and no padding; for example, 255 gives 0xff. 24 bytes hold
// the widest 64-bit value (18 characters) plus the terminator.
std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Shows only the node's name and its majorMinor word, as one hex number rather than as two halves.
std::string node(const jtmlNodeBaseInfo& n) {
  return "jtml.jtmlNodeBaseInfo{name:" + quote(fieldText(n.name)) +
         ", majorMinor:" + hex(n.majorMinor.val) + "}";
}

}  // namespace

// All escaping is done by jcr::quoted; this only gives it the name used throughout the binding.
std::string quote(std::string_view s) {
  return jcr::quoted(s);
}

std::string stringList(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += quote(list[i]);
  }
  return out + "}";
}

// Handles are in hex, card number and die index in decimal, for example {dev:0x1000, die:0x2000,
// cardId:5, devIndex:0}.
std::string detailed(const handle& h) {
  return "jtml.handle{dev:" + hex(h.dev) + ", die:" + hex(h.die) +
         ", cardId:" + std::to_string(h.cardId) + ", devIndex:" + std::to_string(h.devIndex) + "}";
}

std::string detailed(const Device& d) {
  return "jtml.Device{handle:" + detailed(d.handle) + ", UUID:" + quote(d.UUID) +
         ", CardType:" + quote(d.CardType) + ", DeviceID:" + std::to_string(d.DeviceID) +
         ", DieID:" + std::to_string(d.DieID) + ", Paths:" + stringList(d.Paths) +
         ", Model:" + quote(d.Model) + "}";
}

// busId is a 16-byte field read through fieldText, so a value that fills it with no terminator
// still stops at the field's end.
std::string detailed(const jtmlPciInfo& p) {
  return "jtml.jtmlPciInfo{busId:" + quote(fieldText(p.busId)) + ", domain:" + hex(p.domain) +
         ", bus:" + hex(p.bus) + ", card:" + hex(p.card) + ", pciId:" + hex(p.pciId.val) +
         ", pciSubId:" + hex(p.pciSubId.val) + ", pcieCardBaseInfo:" + node(p.pcieCardBaseInfo) +
         ", pcieCardVersionBaseInfo:" + node(p.pcieCardVersionBaseInfo) +
         ", pcieCardCtlBaseInfo:" + node(p.pcieCardCtlBaseInfo) + "}";
}

std::string detailed(std::span<const jtmlJX300CardInfo> cards) {
  std::string out = "[]jtml.jtmlJX300CardInfo{";
  for (size_t i = 0; i < cards.size(); ++i) {
    const jtmlJX300CardInfo& c = cards[i];
    if (i) out += ", ";
    out += "jtml.jtmlJX300CardInfo{cardId:" + hex(c.cardId) + ", uuid:" + quote(fieldText(c.uuid)) +
           ", cardTypeName:" + quote(fieldText(c.cardTypeName)) +
           ", pciInfo:" + detailed(c.pciInfo) + ", manNodeBaseInfo:" + node(c.manNodeBaseInfo) +
           ", dieNum:" + hex(c.dieNum) + ", dieInfo:[16]jtml.jtmlDieBaseInfo{";
    // Every one of the kMaxDies slots is written whatever dieNum says, so slots past dieNum appear
    // too, with whatever the record holds there.
    for (int d = 0; d < kMaxDies; ++d) {
      const jtmlDieBaseInfo& e = c.dieInfo[d];
      if (d) out += ", ";
      out += "jtml.jtmlDieBaseInfo{dieIndex:" + hex(e.dieIndex.val) +
             ", jtaccBaseInfo:" + node(e.jtaccBaseInfo) +
             ", renderBaseInfo:" + node(e.renderBaseInfo) +
             ", videoBaseInfo:" + node(e.videoBaseInfo) + "}";
    }
    // Closes the die array, then the card record.
    out += "}}";
  }
  return out + "}";
}

std::string plain(const Device& d) {
  std::string paths;
  // Joins paths with single blanks and no leading blank, so {"a","b"} gives "a b" and an empty
  // list gives nothing between the brackets.
  for (size_t i = 0; i < d.Paths.size(); ++i) paths += (i ? " " : "") + d.Paths[i];
  return "{{" + std::to_string(d.handle.dev) + " " + std::to_string(d.handle.die) + " " +
         std::to_string(d.handle.cardId) + " " + std::to_string(d.handle.devIndex) + "} " + d.UUID +
         " " + d.CardType + " " + std::to_string(d.DeviceID) + " " + std::to_string(d.DieID) +
         " [" + paths + "] " + d.Model + "}";
}

std::string plain(const std::vector<Device>& list) {
  std::string out = "[";
  // Separates records with one blank inside square brackets; an empty list gives [].
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + plain(list[i]);
  return out + "]";
}

}  // namespace jtml::detail
