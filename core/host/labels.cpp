/*
 * Turns a device inventory and what the plugin serves into node-feature-discovery label lines, and
 * writes them as a feature file. nodeLabels tallies cards, dies, card types, families and dies per
 * card from the map keys. sameOrCounts turns each tally into either one label or one count label
 * per value. Free text passes through labelValue so that every value fits the label rules.
 * featureFileText joins the lines, and writeFeatureFile replaces the file whole with them.
 */
#include "core/host/labels.hpp"

#include <cctype>
#include <map>

#include "core/base/file.hpp"
#include "core/base/version.hpp"

namespace jcr::labels {
namespace {

constexpr std::string_view kPrefix = "jentor.com/";
constexpr size_t kMaxLength = 63;  // of a value, and of a key's name after the prefix

bool alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Trimmed to begin and end with a letter or digit.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && !alnum(s.front())) s.remove_prefix(1);
  while (!s.empty() && !alnum(s.back())) s.remove_suffix(1);
  return s;
}

std::string line(std::string_view name, std::string_view value) {
  return std::string(kPrefix) + std::string(name) + "=" + std::string(value);
}

// `name`=value when every card has the same value, else "<name>.<value>"=count for each value
// (the key's name cut to its limit). Nothing for no cards.
void sameOrCounts(std::vector<std::string>& out, const std::string& name,
                  const std::map<std::string, int>& counts) {
  if (counts.size() == 1) {
    out.push_back(line(name, counts.begin()->first));
    return;
  }
  for (const auto& [value, n] : counts) {
    std::string key = name + "." + value;
    // The key is cut to the limit, then trimmed, so a cut never leaves a trailing '-' or '.'. The
    // map orders values as text, so dies {"2":3,"4":1} give card.dies.2=3, then card.dies.4=1.
    out.push_back(line(trimmed(std::string_view(key).substr(0, kMaxLength)), std::to_string(n)));
  }
}

}  // namespace

std::string labelValue(std::string_view text) {
  std::string s;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (!alnum(c) && c != '-' && c != '_' && c != '.') continue;
    // A run of blanks becomes one '-' only between kept characters, so leading and trailing blanks
    // vanish: " JX  300 " gives "JX-300".
    if (blank && !s.empty()) s += '-';
    blank = false;
    s += c;
  }
  // Trimmed again after the cut, since the 63rd character may be a '-'.
  std::string value(trimmed(trimmed(s).substr(0, kMaxLength)));
  return value.empty() ? "unknown" : value;
}

std::vector<std::string> nodeLabels(const Inventory& inventory, const Served& served) {
  int cards = 0, dies = 0;
  std::map<std::string, int> diesOf;  // card key -> its dies
  std::map<std::string, int> types, families, diesPerCard;
  for (const auto& [key, device] : inventory.map) {
    if (isDieKey(key)) {
      ++dies;
      ++diesOf[std::string(cardKey(key))];
      continue;
    }
    ++cards;
    // emplace leaves a die count already gathered for this card untouched, whichever key the map
    // visits first, and gives a card without dies 0.
    diesOf.emplace(key, 0);
    ++types[labelValue(device.CardType)];
    ++families[isJT24Host(device.CardType) ? "JT24" : "JX300"];
  }
  for (const auto& [card, n] : diesOf) ++diesPerCard[std::to_string(n)];
  std::vector<std::string> out{line("card.count", std::to_string(cards)),
                               line("die.count", std::to_string(dies))};
  sameOrCounts(out, "card.type", types);
  sameOrCounts(out, "card.family", families);
  sameOrCounts(out, "card.dies", diesPerCard);
  bool shared = served.replicas > 1;
  out.push_back(
      line("plugin.resource",
           labelValue(served.resource + (shared && served.renameShared ? ".shared" : ""))));
  out.push_back(line("plugin.strategy", labelValue(served.strategy)));
  out.push_back(line("sharing.mode", shared ? "replicas" : "none"));
  // A replicas value of 1 or less is reported as 1 with mode none.
  out.push_back(line("sharing.replicas", std::to_string(shared ? served.replicas : 1)));
  out.push_back(line("plugin.version", labelValue(kVersion)));
  return out;
}

std::string featureFileText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

Status writeFeatureFile(const std::string& path, const std::vector<std::string>& lines) {
  std::string text = featureFileText(lines);
  Status s = replaceFile(path, NewFile{}, [&](int fd) { return writeAll(fd, text); });
  if (!s)
    return Error::text("feature file " + path + ": " + s.error().message() +
                       " (check that its directory exists and is writable: node-feature-discovery "
                       "makes it on the host, and the DaemonSet mounts it)");
  return {};
}

}  // namespace jcr::labels
