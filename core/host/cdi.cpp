#include "core/host/cdi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/file.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/host/session.hpp"

namespace jcr::cdi {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAll = "all";

Json nodeJson(const Node& n) {
  const oci::LinuxDevice& d = n.device;
  Json j = {{"path", d.path}, {"type", d.type}, {"major", d.major}, {"minor", d.minor}};
  if (d.fileMode) j["fileMode"] = *d.fileMode;
  j["permissions"] = n.permissions;
  if (d.uid) j["uid"] = *d.uid;
  if (d.gid) j["gid"] = *d.gid;
  return j;
}

Json editsJson(const std::vector<Node>& nodes) {
  Json list = Json::array();
  for (const Node& n : nodes) list.push_back(nodeJson(n));
  return {{"deviceNodes", std::move(list)}};
}

Json specJson(const Spec& spec) {
  Json devices = Json::array();
  for (const Device& d : spec.devices) {
    devices.push_back({{"name", d.name}, {"containerEdits", editsJson(d.nodes)}});
  }
  return {{"cdiVersion", kVersion},
          {"kind", kKind},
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
    out << j.dump();
  }
}

// The create's injection for one identifier, as CDI nodes.
Result<std::vector<Node>> nodesOf(const std::string& id) {
  Result<session::Injection> in = session::addDevice(id);
  if (!in) {
    return Error::text("identifier " + id + ": " + std::string(kAddDeviceContext) + ": " +
                       in.error().message() +
                       "; `jentor-ctk list` shows which node /dev lacks or what the library said");
  }
  if (in->devices.size() != in->rules.size()) {
    std::string why = "identifier " + id + ": the create added ";
    why += std::to_string(in->devices.size());
    why += " device entries but ";
    why += std::to_string(in->rules.size());
    why += " cgroup rules";
    return Error::text(why);
  }
  std::vector<Node> nodes;
  for (size_t i = 0; i < in->devices.size(); ++i) {
    nodes.push_back({std::move(in->devices[i]), in->rules[i].access.str()});
  }
  return nodes;
}

}  // namespace

Result<Spec> build() {
  Result<DeviceMap> map = session::deviceMap(true);
  if (!map) return Error::text("reading the device map: " + map.error().message());
  if (map->empty()) {
    return Error::text(
        "no cards: the management library reports no card on this host; check that the "
        "driver is loaded and that the cards show in `jentor-ctk list`");
  }
  std::vector<std::string> ids;
  for (const auto& entry : *map) ids.push_back(entry.first);
  ids.emplace_back(kAll);

  Spec spec;
  for (const std::string& id : ids) {
    Result<std::vector<Node>> nodes = nodesOf(id);
    if (!nodes) return nodes.error();
    Device device{id, {}};
    for (Node& n : *nodes) {
      if (n.device.path != kControlNode) {
        device.nodes.push_back(std::move(n));
      } else if (spec.common.empty()) {
        spec.common.push_back(std::move(n));
      }
    }
    spec.devices.push_back(std::move(device));
  }
  return spec;
}

std::string render(const Spec& spec, Format format) {
  Json j = specJson(spec);
  if (format == Format::Json) return j.dump(2) + "\n";
  YAML::Emitter out;
  out.SetIndent(2);
  emitYaml(out, j);
  return std::string(out.c_str()) + "\n";
}

Result<std::string> specText(Format format) {
  Result<Spec> spec = build();
  if (!spec) return spec.error();
  return render(*spec, format);
}

Status writeSpec(const std::string& path, Format format) {
  Result<std::string> text = specText(format);
  if (!text) return text.error();
  return replaceFile(path, *text);
}

Status replaceFile(const std::string& path, std::string_view text) {
  NewFile how;
  how.mode = 0644;
  how.sync = true;
  bool notCreated = false;
  Status done = jcr::replaceFile(
      path, how, [text](int fd) { return writeAll(fd, text); }, &notCreated);
  if (done) return done;
  if (notCreated) {
    return Error::text("write " + path +
                       ": create a new file beside it: " + std::strerror(done.error().errnum()) +
                       "; check that the directory exists and is writable");
  }
  return Error::text("write " + path + ": " + done.error().message() +
                     "; check that the file system has room and is writable");
}

}  // namespace jcr::cdi
