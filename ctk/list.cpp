// jentor-ctk list: the cards and dies the library reports and the device nodes /dev holds.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "core/devices/identity.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/host/session.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

// One snapshot of the host; both the JSON and the text output are built from it alone, so the
// library is queried once.
struct Listing {
  DeviceMap map;
  std::vector<std::string> busIds;
  // Positions absent from idOf are shown as "-" by stableIdOf.
  StableIds stable;
  std::vector<std::string> nodes;  // every node path once: the control node, then in map order
};

// The family the device map is built for: the first card decides for the whole host.
std::string family(const DeviceMap& map) {
  // A map without the key "0" counts as JX300, as does one whose first card type isJT24Host
  // rejects.
  auto first = map.find("0");
  return first != map.end() && isJT24Host(first->second.CardType) ? "JT24" : "JX300";
}

// The identifier's card position as a number.
size_t cardOf(const std::string& id) {
  // std::stoul throws when the card key is not a decimal number.
  return std::stoul(std::string(cardKey(id)));
}

// The stable ID of a position; "-" for one that another device shares (refused by a create).
std::string stableIdOf(const Listing& l, const std::string& id) {
  auto it = l.stable.idOf.find(id);
  return it == l.stable.idOf.end() ? "-" : it->second;
}

// Fails when the library fails or reports no card, so every later user of the map has at least one
// entry.
Result<Listing> gather() {
  Listing l;
  // The map and the bus ids from one library session: the cards cannot change between them.
  Result<Inventory> inv = session::inventory();
  if (!inv) return inv.error();
  if (inv->map.empty()) {
    return Error::text(
        "no cards: the management library reports no card on this host; check that the "
        "driver is loaded (the library answered, but with an empty card list)");
  }
  // The stable IDs are computed from the inventory before the map and bus IDs are moved out of it;
  // reversing these steps would hand stableIds an emptied inventory.
  l.stable = stableIds(*inv);
  l.map = std::move(inv->map);
  l.busIds = std::move(inv->busIds);
  std::set<std::string> seen;
  // The control node comes first even when no device lists it; seen drops repeats and the control
  // node from the per-device paths.
  l.nodes.emplace_back(kControlNode);
  for (const auto& [id, d] : l.map) {
    for (const std::string& name : d.Paths) {
      std::string path = "/dev/" + name;
      if (path != kControlNode && seen.insert(path).second) l.nodes.push_back(path);
    }
  }
  return l;
}

// The card's index into the library's bus IDs; an index past their end gives an empty cell.
std::string busIdOf(const Listing& l, const std::string& id) {
  size_t c = cardOf(id);
  return c < l.busIds.size() ? l.busIds[c] : "";
}

// For every node path, the identifiers whose nodes include it, in map order, each once.
std::map<std::string, std::vector<std::string>> usersOfNodes(const Listing& l) {
  // The map is walked in key order, so one identifier's entries for a path arrive together and
  // comparing with the last one suffices: a device listing the same node twice is named once.
  std::map<std::string, std::vector<std::string>> users;
  for (const auto& [id, d] : l.map) {
    for (const std::string& name : d.Paths) {
      std::vector<std::string>& ids = users["/dev/" + name];
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
  }
  return users;
}

std::vector<std::string> nodePaths(const jtml::Device& d) {
  std::vector<std::string> paths;
  for (const std::string& name : d.Paths) paths.push_back("/dev/" + name);
  return paths;
}

// ENOENT marks the node missing; any other failure is kept as its message; absent mode, uid or gid
// are written as 0.
Json nodeJson(const std::string& path) {
  Json j = {{"path", path}};
  Result<oci::LinuxDevice> dev = deviceFromPath(path);
  if (!dev) {
    if (dev.error().isErrno() && dev.error().errnum() == ENOENT) {
      j["missing"] = true;
    } else {
      j["error"] = dev.error().message();
    }
    return j;
  }
  j["type"] = dev->type;
  j["major"] = dev->major;
  j["minor"] = dev->minor;
  j["fileMode"] = dev->fileMode.value_or(0);
  j["uid"] = dev->uid.value_or(0);
  j["gid"] = dev->gid.value_or(0);
  return j;
}

Json listJson(const Listing& l) {
  Json cards = Json::array();
  for (const auto& [id, d] : l.map) {
    // A die is attached to the card pushed last, so the map's order must put each card before its
    // dies.
    if (isDieKey(id)) {
      cards.back()["dies"].push_back(
          {{"id", id}, {"stableId", stableIdOf(l, id)}, {"die", d.DieID}, {"nodes", nodePaths(d)}});
      continue;
    }
    cards.push_back({{"id", id},
                     {"stableId", stableIdOf(l, id)},
                     {"card", d.DeviceID},
                     {"type", d.CardType},
                     {"family", family(l.map)},
                     {"busId", busIdOf(l, id)},
                     {"nodes", nodePaths(d)},
                     {"dies", Json::array()}});
  }
  Json nodes = Json::array();
  for (const std::string& path : l.nodes) nodes.push_back(nodeJson(path));
  return {{"cards", std::move(cards)}, {"nodes", std::move(nodes)}};
}

// Two tables, devices then nodes, separated by one blank line.
std::string listText(const Listing& l, bool colour) {
  Table devices{{"ID", "STABLE ID", "CARD", "DIE", "TYPE", "FAMILY", "BUS ID"}, {}};
  for (const auto& [id, d] : l.map) {
    bool die = isDieKey(id);
    devices.rows.push_back({id, stableIdOf(l, id), std::to_string(d.DeviceID),
                            die ? std::to_string(d.DieID) : "-", d.CardType, family(l.map),
                            die ? "" : busIdOf(l, id)});
  }
  Table nodes{{"NODE", "TYPE", "NUMBERS", "MODE", "OWNER", "IDENTIFIERS"}, {}};
  const std::map<std::string, std::vector<std::string>> usersOf = usersOfNodes(l);
  for (const std::string& path : l.nodes) {
    // The control node is shared by all devices, so it is not looked up in usersOf.
    std::string users = "every identifier";
    if (path != kControlNode) {
      users.clear();
      if (auto it = usersOf.find(path); it != usersOf.end())
        for (const std::string& id : it->second) users += (users.empty() ? "" : " ") + id;
    }
    Result<oci::LinuxDevice> dev = deviceFromPath(path);
    if (!dev) {
      bool missing = dev.error().isErrno() && dev.error().errnum() == ENOENT;
      // The "missing" cell is the one renderTable colours red; the other failures show their
      // message in the TYPE column.
      nodes.rows.push_back({path, missing ? "missing" : dev.error().message(), "", "", "", users});
      continue;
    }
    std::vector<std::string> row{path};
    // deviceCells gives the four cells TYPE, NUMBERS, MODE and OWNER, in the header's order.
    for (std::string& cell : deviceCells(*dev)) row.push_back(std::move(cell));
    row.push_back(users);
    nodes.rows.push_back(std::move(row));
  }
  std::string text = renderTable(devices, colour);
  text += '\n';
  text += renderTable(nodes, colour);
  return text;
}

}  // namespace

Command addListCommand(CLI::App& parent) {
  CLI::App* app = parent.add_subcommand(
      "list",
      "List the cards and dies the management library reports and the device nodes in /dev");
  // Shared with the run lambda; addFormatOptions binds the JSON choice to it.
  auto json = std::make_shared<bool>(false);
  addFormatOptions(app, *json);
  return {app, [json] {
            Result<Listing> l = gather();
            if (!l) return fail("list", l.error());
            bool ok = *json ? put(stdout, jsonText(listJson(*l)))
                            : put(stdout, listText(*l, colourWanted(stdout)));
            return ok ? 0 : fail("list", Error::withErrno("write standard output", errno));
          }};
}

}  // namespace jcr::ctk
