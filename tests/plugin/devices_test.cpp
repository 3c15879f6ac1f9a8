// The plugin's inventory and device IDs: one library session gives the device map and the bus
// ids together, and die IDs stay unique when the library repeats a die number.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugin/devices.hpp"
#include "tests/support/plugin_inventories.hpp"

namespace {

namespace fs = std::filesystem;

// One card of a hand-made inventory: its bus id and the library's die number of each die slot.
struct CardDies {
  std::string busId;
  std::vector<int> dieNumbers;
};

std::vector<plugin::InventoryEntry> inventoryOf(const std::vector<CardDies>& cards) {
  std::vector<plugin::InventoryEntry> entries;
  for (size_t c = 0; c < cards.size(); ++c) {
    jtml::Device card;
    card.DeviceID = static_cast<int>(c) + 10;
    entries.push_back({std::to_string(c), card, cards[c].busId});
    for (size_t slot = 0; slot < cards[c].dieNumbers.size(); ++slot) {
      jtml::Device die = card;
      die.DieID = cards[c].dieNumbers[slot];
      entries.push_back({std::to_string(c) + "." + std::to_string(slot), die, cards[c].busId});
    }
  }
  return entries;
}

std::string ids(const std::vector<plugin::PluginDevice>& devices) {
  std::string s;
  for (const plugin::PluginDevice& d : devices) s += (s.empty() ? "" : " ") + d.id;
  return s;
}

struct IdCase {
  const char* name;
  std::vector<CardDies> cards;
  std::string dieIds;
};
void PrintTo(const IdCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginDieIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(PluginDieIds, AreUniqueAndKeepTheLibrarysNumbersWhereTheyDiffer) {
  std::vector<plugin::InventoryEntry> inventory = inventoryOf(GetParam().cards);
  std::vector<plugin::PluginDevice> dies =
      plugin::buildDevices(inventory, plugin::Resource::die, "/nonexistent");
  EXPECT_EQ(ids(dies), GetParam().dieIds);
  // A die's card is its card's own ID, whatever names the die.
  std::vector<plugin::PluginDevice> cards =
      plugin::buildDevices(inventory, plugin::Resource::card, "/nonexistent");
  for (const plugin::PluginDevice& d : dies) {
    size_t card = std::stoul(d.position.substr(0, d.position.find('.')));
    ASSERT_LT(card, cards.size());
    EXPECT_EQ(d.card, cards[card].id) << d.id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginDieIds,
    ::testing::Values(
        IdCase{"distinct_numbers_kept", {{"b0", {7, 9}}}, "b0-die7 b0-die9"},
        // The all-zero slot past the listed dies.
        IdCase{"zero_slot_repeats_die0", {{"b0", {0, 1, 0}}}, "b0-die0 b0-die1 b0-die2"},
        // Slots, not "the repeated ones renamed": a kept 0 would meet the slot 0 of a repeated 2.
        IdCase{"repeat_and_slot_overlap", {{"b0", {2, 2, 0}}}, "b0-die0 b0-die1 b0-die2"},
        // A repeat on one card leaves the other cards' IDs alone; no bus id: the card number.
        IdCase{"other_card_unchanged",
               {{"", {0, 0}}, {"b1", {3, 4}}},
               "card10-die0 card10-die1 b1-die3 b1-die4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The device map and the bus ids come from one library session: the simulated library reads its
// inventory at every start, so two sessions could pair one card list's dies with another's bus
// ids (a card swapped in between). Its trace counts the starts.
TEST(PluginInventory, IsReadInOneLibrarySession) {
  char tmpl[] = "/tmp/jdp-inventory-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "inventory.toml") << plugintest::kJX300;
  setenv("JTML_SIM_INVENTORY", (dir / "inventory.toml").c_str(), 1);
  setenv("JTML_SIM_TRACE", (dir / "trace").c_str(), 1);

  jcr::Result<std::vector<plugin::InventoryEntry>> inventory = plugin::readInventory();
  unsetenv("JTML_SIM_TRACE");
  ASSERT_TRUE(inventory.ok()) << inventory.error().message();
  std::string entries;
  for (const plugin::InventoryEntry& e : *inventory)
    entries += (entries.empty() ? "" : " ") + e.key + "@" + e.busId;
  EXPECT_EQ(entries,
            "0@0000:3b:00.0 0.0@0000:3b:00.0 0.1@0000:3b:00.0 "
            "1@0000:AF:00.0 1.0@0000:AF:00.0 1.1@0000:AF:00.0");

  std::ifstream trace(dir / "trace");
  int starts = 0, cardLists = 0;
  for (std::string line; std::getline(trace, line);) {
    starts += line == "jtmlInit";
    cardLists += line == "jtmlGetCardInfo";
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(cardLists, 1);
  fs::remove_all(dir);
}

}  // namespace
