// GetPreferredAllocation's choice: dies of one card together, then devices on one NUMA node.
#include <gtest/gtest.h>

#include "plugin/preferred.hpp"

namespace {

using plugin::PluginDevice;

// Two NUMA nodes with two cards each (a, b on node 0; c, d on node 1), two dies per card.
std::vector<PluginDevice> dies() {
  std::vector<PluginDevice> list;
  int card = 0;
  for (const char* name : {"a", "b", "c", "d"}) {
    for (int die = 0; die < 2; ++die) {
      PluginDevice d;
      d.id = std::string(name) + std::to_string(die);
      d.card = name;
      d.numa = card / 2;
      list.push_back(d);
    }
    ++card;
  }
  return list;
}

struct PreferredCase {
  const char* name;
  std::vector<std::string> available;
  std::vector<std::string> mustInclude;
  size_t size;
  std::vector<std::string> expected;
};
void PrintTo(const PreferredCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginPreferred : public ::testing::TestWithParam<PreferredCase> {};

TEST_P(PluginPreferred, Chooses) {
  const PreferredCase& c = GetParam();
  EXPECT_EQ(plugin::preferredAllocation(dies(), c.available, c.mustInclude, c.size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginPreferred,
    ::testing::Values(
        // Card a has one die left: two dies come from b, which has both.
        PreferredCase{"two_dies_of_one_card", {"a1", "b0", "b1", "c0"}, {}, 2, {"b0", "b1"}},
        // The die that must be in pulls its card's other die, then its NUMA node's.
        PreferredCase{
            "must_include_pulls_its_card", {"a0", "a1", "b0", "c0", "c1"}, {"c1"}, 2, {"c1", "c0"}},
        PreferredCase{"then_the_same_numa_node",
                      {"a0", "a1", "c0", "c1", "d0", "d1"},
                      {"c0"},
                      3,
                      {"c0", "c1", "d0"}},
        // No die of a card with two free dies is split while one is available.
        PreferredCase{"fragmented", {"a0", "b1", "c0", "d0", "d1"}, {}, 2, {"d0", "d1"}},
        // IDs the plugin does not know are chosen last.
        PreferredCase{"unknown_last", {"x9", "a0"}, {}, 2, {"a0", "x9"}},
        PreferredCase{"size_is_a_cap", {"a0", "a1"}, {"b0", "b1"}, 1, {"b0"}},
        PreferredCase{"fewer_available_than_asked", {"a0"}, {}, 3, {"a0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A long list (3000 dies on 1500 cards, two NUMA nodes): the same rules hold, and a caller that has
// gone stops the choice.
TEST(PluginPreferredLong, KeepsTheRulesAndStopsWhenCancelled) {
  std::vector<PluginDevice> devices;
  std::vector<std::string> available;
  for (int card = 0; card < 1500; ++card)
    for (int die = 0; die < 2; ++die) {
      PluginDevice d;
      d.card = "c" + std::to_string(card);
      d.id = d.card + "-" + std::to_string(die);
      d.numa = card % 2;
      devices.push_back(d);
      // Every card but the last has one die taken already.
      if (die == 1 || card == 1499) available.push_back(d.id);
    }
  EXPECT_EQ(plugin::preferredAllocation(devices, available, {}, 2),
            (std::vector<std::string>{"c1499-0", "c1499-1"}));
  // Three dies: the card with both, then the first free die on its NUMA node (1).
  EXPECT_EQ(plugin::preferredAllocation(devices, available, {}, 3),
            (std::vector<std::string>{"c1499-0", "c1499-1", "c1-1"}));
  EXPECT_EQ(plugin::preferredAllocation(devices, available, {"c2-1"}, 3),
            (std::vector<std::string>{"c2-1", "c0-1", "c4-1"}));
  EXPECT_EQ(plugin::preferredAllocation(devices, available, {}, 3000)->size(), 1501u);
  int asked = 0;
  EXPECT_EQ(plugin::preferredAllocation(devices, available, {}, 3000, [&] { return ++asked > 1; }),
            std::nullopt);
  EXPECT_EQ(asked, 2);
}

}  // namespace
