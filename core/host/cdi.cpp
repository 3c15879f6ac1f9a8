/*
 * Builds a CDI spec from one library session and writes it as JSON or YAML. build runs the
 * create's own injection for each identifier and for "all" through nodesOf, which feeds
 * getPciePaths on the session's host devices. It moves the control node into the spec's common
 * edits and keeps each device that has nodes of its own. Identifiers it leaves out become
 * omissions, which writeSpec returns once the file is written. writeSpec builds the spec, follows
 * links, makes missing directories and replaces the file, removing the directories it made when
 * the write fails.
 */
#include "core/host/cdi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/file.hpp"
#include "core/devices/identity.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/host/session.hpp"

namespace jcr::cdi {
namespace {

using Json = nlohmann::ordered_json;

// Appended after every identifier, so the spec also offers the keyword's set of every card.
constexpr std::string_view kAll = "all";

// Why an identifier whose create adds nothing but the control node is left out.
constexpr std::string_view kNoNode =
    "no node of their own: a create adds only /dev/jttools for them, which the CDI spec gives "
    "every "
    "device, and engines refuse a CDI device without edits (and with it the whole spec)";

// Keys come out in insertion order (ordered_json): fileMode, uid and gid appear only when set, and
// permissions is the allow rule's access ("rwm" from deviceNode).
Json nodeJson(const DeviceNode& n) {
  const oci::LinuxDevice& d = n.device;
  Json j = {{"path", d.path}, {"type", d.type}, {"major", d.major}, {"minor", d.minor}};
  if (d.fileMode) j["fileMode"] = *d.fileMode;
  j["permissions"] = n.rule.access.str();
  if (d.uid) j["uid"] = *d.uid;
  if (d.gid) j["gid"] = *d.gid;
  return j;
}

// The edits of one device, or the spec's common edits: {"deviceNodes": [...]}, an empty array when
// there are no nodes.
Json editsJson(const std::vector<DeviceNode>& nodes) {
  Json list = Json::array();
  for (const DeviceNode& n : nodes) list.push_back(nodeJson(n));
  return {{"deviceNodes", std::move(list)}};
}

// Each device carries only its own nodes; the top-level containerEdits carry spec.common, which
// build fills with the control node at most once.
Json specJson(const Spec& spec, std::string_view kind) {
  Json devices = Json::array();
  for (const Device& d : spec.devices) {
    devices.push_back({{"name", d.name}, {"containerEdits", editsJson(d.nodes)}});
  }
  return {{"cdiVersion", kVersion},
          {"kind", kind},
          {"devices", std::move(devices)},
          {"containerEdits", editsJson(spec.common)}};
}

// JSON values as YAML. Every text is double-quoted: names like "0" and "0.1" must stay texts.
void emitYaml(YAML::Emitter& out, const Json& j) {
  if (j.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, v] : j.items()) {
      out << YAML::Key << k << YAML::Value;
      emitYaml(out, v);
    }
    out << YAML::EndMap;
  } else if (j.is_array()) {
    out << YAML::BeginSeq;
    for (const Json& v : j) emitYaml(out, v);
    out << YAML::EndSeq;
  } else if (j.is_string()) {
    out << YAML::DoubleQuoted << j.get<std::string>();
  } else {
    // Numbers, booleans and null keep their JSON text, which YAML reads as the same plain scalar.
    out << j.dump();
  }
}

}  // namespace

// Positions come first, then the stable-ID copies, then "all". A failure to inject any identifier
// ends the whole build.
Result<Spec> build() {
  Spec spec;
  std::vector<std::string> ids;
  StableIds stable;
  // One library session: every device below is chosen and injected here, from what it read.
  Result<HostDevices> host = session::hostDevices();
  if (!host) return Error::text("reading the device map: " + host.error().message());
  const Result<Inventory>& map = host->devices;
  // With the inventory read, the identifiers are its positions, and stable IDs are derived from
  // the same inventory.
  if (map) {
    for (const auto& entry : map->map) ids.push_back(entry.first);
    stable = stableIds(*map);
  } else {
    // A create resolves every die before it looks up any identifier but "all": when one die
    // cannot be resolved, only "all" is accepted.
    const Result<DeviceMap>& cards = host->cards;
    if (!cards) return Error::text("reading the device map: " + map.error().message());
    Omission refused{{},
                     "these cards and every die of them: the management library cannot "
                     "resolve all dies (" +
                         map.error().message() +
                         "), so a create refuses every identifier but \"all\"; check the "
                         "library (libjtml.so) and the driver"};
    // Only the cards' keys are listed here, and they are not injected; "all" is still tried below.
    for (const auto& entry : *cards) refused.ids.push_back(entry.first);
    if (!refused.ids.empty()) spec.omitted.push_back(std::move(refused));
  }
  // Refused cards alone are no error: "all" may still yield a device.
  if (ids.empty() && spec.omitted.empty()) {
    return Error::text(
        "no cards: the management library reports no card on this host; check that the "
        "driver is loaded and that the cards show in `jentor-ctk list`");
  }
  ids.emplace_back(kAll);

  Omission noNode{{}, std::string(kNoNode)};
  std::vector<Device> byId;  // the same devices under their stable IDs
  for (const std::string& id : ids) {
    Result<std::vector<DeviceNode>> nodes = nodesOf(*host, id);
    if (!nodes) return nodes.error();
    Device device{id, {}};
    for (DeviceNode& n : *nodes) {
      // Every identifier's list starts with the control node, so only the first one seen goes to
      // the common edits. For example, ["/dev/jttools", "/dev/x"] gives common "/dev/jttools" and
      // device "/dev/x".
      if (n.device.path != kControlNode) {
        device.nodes.push_back(std::move(n));
      } else if (spec.common.empty()) {
        spec.common.push_back(std::move(n));
      }
    }
    if (device.nodes.empty()) {
      noNode.ids.push_back(id);
      continue;
    }
    // An engine refuses a whole CDI file for one name it cannot read: an ID that is no CDI device
    // name stays out, its device named there by position only.
    if (auto it = stable.idOf.find(id); it != stable.idOf.end() && validDeviceName(it->second))
      byId.push_back({it->second, device.nodes});
    // Moved after its stable-ID copy has taken the nodes, since that copy is made from
    // device.nodes.
    spec.devices.push_back(std::move(device));
  }
  // "all" stays last.
  spec.devices.insert(
      spec.devices.end() - (spec.devices.empty() || spec.devices.back().name != kAll ? 0 : 1),
      std::make_move_iterator(byId.begin()), std::make_move_iterator(byId.end()));
  // Listed after any refused cards, so describe output keeps that order.
  if (!noNode.ids.empty()) spec.omitted.push_back(std::move(noNode));
  if (spec.devices.empty()) {
    std::string why = "no device to write, and engines refuse a CDI spec without devices";
    for (const Omission& o : spec.omitted) {
      why += "; ";
      why += describe(o);
    }
    return Error::text(why);
  }
  return spec;
}

// A bare OCI spec holding only JENTOR_VISIBLE_DEVICES=id, injected as a create would inject it.
// The nodes therefore match a create's, and an error names the identifier and the create's
// context.
Result<std::vector<DeviceNode>> nodesOf(const HostDevices& host, const std::string& id) {
  oci::Spec spec;
  spec.process.emplace();
  spec.process->env.push_back(std::string(kVisibleDevicesName) + "=" + id);
  Result<std::vector<DeviceNode>> nodes =
      addedNodes(spec, [&host](std::string_view value) { return getPciePaths(host, value); });
  if (!nodes) {
    return Error::text("identifier " + id + ": " + std::string(kAddDeviceContext) + ": " +
                       nodes.error().message() +
                       "; `jentor-ctk list` shows which node /dev lacks or what the library said");
  }
  return nodes;
}

// Alphanumeric at both ends, with "-", "_", "." or ":" allowed inside. "0000:3b:00.0" passes; "",
// "-a" and "a." do not.
bool validDeviceName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || !alnum(name.front()) || !alnum(name.back())) return false;
  for (char c : name)
    if (!alnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  return true;
}

// For ids {"0", "1"} and why "w", the result is "left out 0, 1: w".
std::string describe(const Omission& omission) {
  std::string s = "left out ";
  for (size_t i = 0; i < omission.ids.size(); ++i) {
    if (i > 0) s += ", ";
    s += omission.ids[i];
  }
  s += ": ";
  s += omission.why;
  return s;
}

// JSON is indented by two; YAML goes through the same JSON tree. Both end in a newline.
std::string render(const Spec& spec, Format format, std::string_view kind) {
  Json j = specJson(spec, kind);
  if (format == Format::Json) return j.dump(2) + "\n";
  YAML::Emitter out;
  out.SetIndent(2);
  emitYaml(out, j);
  return std::string(out.c_str()) + "\n";
}

Result<std::vector<Omission>> writeSpec(const std::string& name, Format format) {
  Result<Spec> spec = build();
  if (!spec) return spec.error();
  // A link (to a CDI file managed elsewhere) stays a link: the file it points to is replaced.
  Result<std::string> target = followLinks(name);
  if (!target) return Error::text("write " + name + ": " + target.error().message());
  const std::string& path = *target;
  // A path without "/" or directly under "/" needs no directory.
  size_t slash = path.find_last_of('/');
  // The directories made for the CDI file, deepest first: a write that fails takes them away again,
  // so that a failed generate leaves nothing behind.
  std::vector<std::string> made;
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    struct stat st;
    // Walks up from dir while lstat reports ENOENT, collecting each missing level deepest first.
    // For /etc/cdi/x.yaml with only /etc present, made is ["/etc/cdi"]. rmdir then removes each
    // level while it is still empty.
    for (std::string d = dir;
         !d.empty() && d != "/" && ::lstat(d.c_str(), &st) != 0 && errno == ENOENT;
         d = d.substr(0, d.find_last_of('/')))
      made.push_back(d);
    if (Status s = makeDirectories(dir); !s) {
      for (const std::string& d : made) ::rmdir(d.c_str());
      return Error::text("write a CDI spec into " + dir + ": " + s.error().message());
    }
  }
  if (Status s = replaceFile(path, render(*spec, format)); !s) {
    for (const std::string& d : made) ::rmdir(d.c_str());
    return s.error();
  }
  // The spec's omissions go to the caller, which can report why identifiers are missing.
  return std::move(spec->omitted);
}

// Writes a new file of mode 0644 with sync, through jcr::replaceFile, which puts it in place of
// path.
Status replaceFile(const std::string& path, std::string_view text) {
  NewFile how;
  how.mode = 0644;
  how.sync = true;
  bool notCreated = false;
  Status done = jcr::replaceFile(
      path, how, [text](int fd) { return writeAll(fd, text); }, &notCreated);
  if (done) return done;
  // The new file could not be created, so the advice names the directory rather than free space.
  if (notCreated) {
    return Error::text("write " + path +
                       ": create a new file beside it: " + std::strerror(done.error().errnum()) +
                       "; check that the directory exists and is writable");
  }
  return Error::text("write " + path + ": " + done.error().message() +
                     "; check that the file system has room and is writable");
}

}  // namespace jcr::cdi
