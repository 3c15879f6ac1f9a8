// Device names from stable IDs, the host's named devices, and which devices share a card.
#include "dra/names.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DraDeviceName, DnsLabelsFromStableIds) {
  struct Case {
    const char* id;
    const char* name;  // empty: no name
  } cases[] = {
      {"0000:3b:00.0", "card-0000-3b-00-0"},
      {"0000:AF:00.0", "card-0000-af-00-0"},  // lower case, as a DNS label must be
      {"0000:3b:00.0-die1", "card-0000-3b-00-0-die-1"},
      {"card7", "card-7"},
      {"card7-die0", "card-7-die-0"},
      {"pci slot 3", ""},         // a bus id the library gives that makes no label
      {"0000:3b:00.0-", ""},      // ends in '-'
      {"card-die", "card--die"},  // "-die" without a number is no die suffix
      {"0000:3b:00.0-die123456789012345678901234567890123456789012345", ""},  // over 63
  };
  for (const Case& c : cases) EXPECT_EQ(dra::deviceName(c.id), c.name) << c.id;
}

jtml::Device device(int card, int die) {
  jtml::Device d{};
  d.DeviceID = card;
  d.DieID = die;
  return d;
}

TEST(DraNamedDevices, CardsAndDiesWithTheirCardAndNoNameTwice) {
  jcr::Inventory inv;
  inv.map = {{"0", device(3, 0)}, {"0.0", device(3, 0)}, {"0.1", device(3, 1)},
             {"1", device(7, 0)}, {"1.0", device(7, 0)}, {"2", device(8, 0)},
             {"3", device(9, 0)}};
  // Card 2 and card 3 give bus ids that differ only in case: the same device name, so neither
  // gets one. Card 1 has none and is named by its number.
  inv.busIds = {"0000:3b:00.0", "", "0000:AF:00.0", "0000:af:00.0"};
  std::map<std::string, dra::NamedDevice> named = dra::namedDevices(inv);
  std::vector<std::string> names;
  for (const auto& [name, d] : named) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"card-0000-3b-00-0", "card-0000-3b-00-0-die-0",
                                             "card-0000-3b-00-0-die-1", "card-7", "card-7-die-0"}));
  const dra::NamedDevice& die = named.at("card-0000-3b-00-0-die-1");
  EXPECT_EQ(die.stableId, "0000:3b:00.0-die1");
  EXPECT_EQ(die.position, "0.1");
  EXPECT_TRUE(die.die);
  EXPECT_EQ(die.card, "card-0000-3b-00-0");
  EXPECT_EQ(named.at("card-7").card, "card-7");
}

TEST(DraOverlap, ACardSharesWithItsDiesDiesNotWithEachOther) {
  dra::NamedDevice card{"A", "0", false, "card-a"};
  dra::NamedDevice die0{"A-die0", "0.0", true, "card-a"};
  dra::NamedDevice die1{"A-die1", "0.1", true, "card-a"};
  dra::NamedDevice other{"B", "1", false, "card-b"};
  EXPECT_TRUE(dra::overlap(card, card));
  EXPECT_TRUE(dra::overlap(die0, die0));
  EXPECT_TRUE(dra::overlap(card, die1));
  EXPECT_TRUE(dra::overlap(die1, card));
  EXPECT_FALSE(dra::overlap(die0, die1));
  EXPECT_FALSE(dra::overlap(card, other));
  EXPECT_FALSE(dra::overlap(die0, other));
}

}  // namespace
