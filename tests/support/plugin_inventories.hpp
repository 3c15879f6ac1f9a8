// Simulated hosts of the device plugin's tests: inventories for the simulated library (kept in
// tests/data/hosts) and the node names their fake /dev holds.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace plugintest {

// Two JX300 cards with two dies each, in PCI slots 0000:3b:00.0 and 0000:af:00.0; the library
// numbers them 3 and 7. The nodes are those of the end-to-end tests' two-card host.
inline const std::string kJX300 =
    testfiles::slurp(JCR_SOURCE_DIR "/tests/data/hosts/two-cards-bus-ids.toml");

inline const std::vector<std::string> kJX300Nodes = {
    "jtpcie0", "jtpcie_ver0",    "jtpcie_ctl0", "jtacc0",  "dri/renderD128", "jtvideo0",
    "jtacc1",  "dri/renderD129", "jtvideo1",    "jtpcie1", "jtpcie_ver1",    "jtpcie_ctl1",
    "jtacc2",  "dri/renderD130", "jtvideo2",    "jtacc3",  "dri/renderD131", "jtvideo3"};

// The device-specs answer for die 1 of kJX300's first card: the control node, the card's PCIe
// nodes and the die's, as "host>container:permissions" lines.
inline const std::string kJX300Die01Specs =
    "/dev/jttools>/dev/jttools:rwm\n/dev/jtpcie0>/dev/jtpcie0:rwm\n"
    "/dev/jtpcie_ver0>/dev/jtpcie_ver0:rwm\n/dev/jtpcie_ctl0>/dev/jtpcie_ctl0:rwm\n"
    "/dev/jtacc1>/dev/jtacc1:rwm\n/dev/dri/renderD129>/dev/dri/renderD129:rwm\n"
    "/dev/jtvideo1>/dev/jtvideo1:rwm\n";

// One JT24 card (library number 5, no bus id) whose two dies have PCIe nodes of their own, and
// a second one-die card numbered 2.
inline const std::string kJT24 =
    testfiles::slurp(JCR_SOURCE_DIR "/tests/data/hosts/two-jt24-no-bus-ids.toml");

inline const std::vector<std::string> kJT24Nodes = {
    "jtpcie0", "jtpcie_ctl0", "jtacc0", "dri/renderD128", "jtvideo0",
    "jtpcie1", "jtpcie_ctl1", "jtacc1", "dri/renderD129", "jtvideo1",
    "jtpcie2", "jtpcie_ctl2", "jtacc2", "dri/renderD130", "jtvideo2"};

// The JX300 host's first card, and as second card a JT24 numbered 5 (no bus id) whose card entry
// says dieNum = 3 while it lists two dies: the third slot is all zero, and the library's die
// number of that slot repeats the first die's (0). The first card decides the host's family, so
// the second is read like a JX300 card. The nodes are those of kJX300Nodes.
inline const std::string kRepeatedDieNumber =
    testfiles::slurp(JCR_SOURCE_DIR "/tests/data/hosts/repeated-die-number.toml");

// A JX300 host of `cards` cards with `dies` dies each, as bench/tools.sh makes it: card c in slot
// 0000:<c in hex>:00.0 (every card in slot 0000:3b:00.0 with sameBusId: the library then gives
// no card an ID of its own, and the answers name positions), nodes numbered across the host.
struct GeneratedHost {
  std::string inventory;
  std::vector<std::string> nodes;  // relative to /dev, the control node left out
};
inline GeneratedHost jx300Host(int cards, int dies, bool sameBusId = false) {
  GeneratedHost h;
  char busId[24];
  for (int c = 0; c < cards; ++c) {
    std::snprintf(busId, sizeof busId, "0000:%02x:00.0", sameBusId ? 0x3b : c);
    std::string n = std::to_string(c);
    h.inventory += "[[card]]\ncardId = " + n + "\ntype = \"JX300\"\nbusId = \"" + busId +
                   "\"\npcie = [\"jtpcie" + n + "\", \"jtpcie_ver" + n + "\", \"jtpcie_ctl" + n +
                   "\"]\n";
    for (const char* p : {"jtpcie", "jtpcie_ver", "jtpcie_ctl"}) h.nodes.push_back(p + n);
    for (int d = 0; d < dies; ++d) {
      std::string i = std::to_string(c * dies + d), r = std::to_string(128 + c * dies + d);
      h.inventory += "  [[card.die]]\n  jtacc = \"jtacc" + i + "\"\n  render = \"renderD" + r +
                     "\"\n  video = \"jtvideo" + i + "\"\n";
      for (std::string node : {"jtacc" + i, "dri/renderD" + r, "jtvideo" + i})
        h.nodes.push_back(std::move(node));
    }
  }
  return h;
}

}  // namespace plugintest
