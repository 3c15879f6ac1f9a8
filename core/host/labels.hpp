// Node labels for node-feature-discovery's local feature files: the lines the device plugin writes
// to its feature file and `jentor-ctk labels` prints, one "<key>=<value>" a line, every key under
// jentor.com/ and every value a valid label value (at most 63 characters of [A-Za-z0-9-_.],
// beginning and ending with a letter or digit).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/devicemap.hpp"

namespace jcr::labels {

// The directory node-feature-discovery's worker reads (files whose names begin with "." left
// out), and the plugin's file there.
inline constexpr const char* kDefaultFeatureFile =
    "/etc/kubernetes/node-feature-discovery/features.d/jentor";

// The most replicas of one device the plugin advertises (--replicas).
inline constexpr int kMaxReplicas = 64;

// What the device plugin serves, which its labels say.
struct Served {
  std::string resource = "card";  // "card" or "die"
  bool renameShared = false;      // the resource is advertised as "<resource>.shared"
  std::string strategy = "env";   // the Allocate answer's form
  int replicas = 1;               // each device advertised this many times; 1: not shared
};

// A valid label value from any text: characters other than letters, digits, '-', '_', '.' and
// blanks left out, each run of blanks made one '-', then cut to 63 characters and trimmed to
// begin and end with a letter or digit; "unknown" when nothing is left.
std::string labelValue(std::string_view text);

// The node's labels, in this order:
//   jentor.com/card.count, jentor.com/die.count   the cards and dies of the inventory
//   jentor.com/card.type, card.family, card.dies   the cards' type (as labelValue makes it),
//                       family (JX300 or JT24) and number of dies, when every card has the same;
//                       else one label per value, "<name>.<value>" = the number of cards with it
//   jentor.com/plugin.resource                     card, die, card.shared or die.shared
//   jentor.com/plugin.strategy                     env, cdi, device-specs or volume-mounts
//   jentor.com/sharing.mode, sharing.replicas      none and 1, or replicas and N
//   jentor.com/plugin.version                      the project's version (v0.4.1)
// A node without cards has counts of 0 and no type, family or dies labels.
std::vector<std::string> nodeLabels(const Inventory& inventory, const Served& served);

// The feature file's text: each line and a line break.
std::string featureFileText(const std::vector<std::string>& lines);

// Replaces the feature file whole with the lines: written to ".<name>.XXXXXX" in its directory
// (which the worker leaves out) and renamed over it, so the worker reads the old labels or the
// new, never half of them. Errors say what failed and the file: "feature file <path>: ...".
Status writeFeatureFile(const std::string& path, const std::vector<std::string>& lines);

}  // namespace jcr::labels
