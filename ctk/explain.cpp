// jentor-ctk explain: what a create would add for a JENTOR_VISIBLE_DEVICES value, computed by the
// create's own addDevice on a spec that holds the value (or on the bundle's config.json, under the
// settings file's policy, as the create reads it), with nothing written and nothing started.

#include <cerrno>
#include <map>
#include <optional>

#include "core/base/file.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/devices/settings.hpp"
#include "core/host/session.hpp"
#include "core/oci/codec.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

struct Options {
  std::string value;
  bool fromValue = false;  // VALUE was given, not --bundle
  std::string bundle;
  bool json = false;
};

struct Explanation {
  RequestSource source = RequestSource::none;
  std::string value;
  std::vector<std::string> identifiers;
  std::optional<std::vector<DeviceNode>> added;  // when the create would succeed
  std::string error;                             // the create's error line otherwise
  std::string available;                         // this host's identifiers, on failure
};

// The bundle's config.json, decoded as the create decodes it.
Result<oci::Spec> bundleSpec(const std::string& dir) {
  std::string path = (dir.empty() ? std::string(".") : dir) + "/config.json";
  Result<std::string> text = readRegularFile(path);
  if (!text) return text.error();
  Result<oci::Spec> spec = oci::decode(*text);
  if (!spec) return Error::text("unmarshal OCI spec file: " + spec.error().message());
  return spec;
}

// Appends "<prefix>a-<prefix>b" for a run of numbers, "<prefix>a" for a single one.
void appendSpan(std::string& s, const std::string& prefix, size_t first, size_t last) {
  s += prefix + std::to_string(first);
  if (last != first) s += "-" + prefix + std::to_string(last);
}

// This host's identifiers in short: "cards 0-1, dies 0.0-1.1".
std::string summary(const DeviceMap& map) {
  std::map<size_t, size_t> dies;  // card position -> number of dies
  for (const auto& entry : map) {
    const std::string& id = entry.first;
    dies[std::stoul(std::string(cardKey(id)))] += isDieKey(id);
  }
  if (dies.empty()) return "no cards";
  size_t cards = dies.size();
  std::string s = cards == 1 ? "card " : "cards ";
  appendSpan(s, "", 0, cards - 1);
  size_t total = 0;
  bool same = true;
  for (const auto& [card, n] : dies) {
    total += n;
    same = same && n == dies.begin()->second;
  }
  if (total == 0) return s;
  s += total == 1 ? ", die " : ", dies ";
  if (same) {
    // Every card has dies 0 to k-1: one run from the first die of the first card.
    s += "0.0";
    if (total > 1) {
      s += '-';
      s += std::to_string(cards - 1);
      s += '.';
      s += std::to_string(dies.begin()->second - 1);
    }
    return s;
  }
  bool first = true;
  for (const auto& [card, n] : dies) {
    if (n == 0) continue;
    if (!first) s += ", ";
    first = false;
    appendSpan(s, std::to_string(card) + ".", 0, n - 1);
  }
  return s;
}

Explanation explain(const oci::Spec& spec, const RequestPolicy& policy) {
  Explanation e;
  if (Result<DeviceRequest> request = requestedDevices(spec, policy)) {
    e.source = request->source;
    e.value = request->value;
  }
  if (e.source == RequestSource::env || e.source == RequestSource::mounts) {
    if (Result<std::vector<std::string>> ids = parseDevices(e.value)) e.identifiers = *ids;
  }
  // The host is read in one library session, when the create would ask the library, and the
  // create's own selection and injection run on it here.
  std::optional<Result<HostDevices>> host;
  auto readHost = [&host]() -> const Result<HostDevices>& {
    if (!host) host = session::hostDevices();
    return *host;
  };
  auto nodePaths = [&readHost](std::string_view value) -> Result<std::vector<std::string>> {
    const Result<HostDevices>& h = readHost();
    if (!h) return h.error();
    return getPciePaths(*h, value);
  };
  Result<std::vector<DeviceNode>> added = addedNodes(spec, nodePaths, policy);
  if (added) {
    e.added = std::move(added).value();
    return e;
  }
  // The context and error exactly as the create reports them.
  e.error = std::string(kAddDeviceContext) + ": " + added.error().message();
  const Result<HostDevices>& h = readHost();
  const Result<Inventory> devices = h ? h->devices : Result<Inventory>(h.error());
  if (devices) {
    e.available = summary(devices->map);
  } else {
    e.available = "unknown (";
    e.available += errorText(devices.error());
    e.available += ')';
  }
  return e;
}

// The entries as config.json holds them, through the same codec the create writes with.
Json configJson(const std::vector<DeviceNode>& nodes) {
  Json out = {{"devices", Json::array()}, {"rules", Json::array()}};
  oci::Spec s;
  for (const DeviceNode& n : nodes) appendNode(s, n);
  Result<std::string> text = oci::encode(s);
  if (!text) return out;
  Json all = Json::parse(*text, nullptr, false);
  if (all.is_discarded() || !all.contains("linux")) return out;
  const Json& linux = all["linux"];
  if (linux.contains("devices")) out["devices"] = linux["devices"];
  if (linux.contains("resources") && linux["resources"].contains("devices")) {
    out["rules"] = linux["resources"]["devices"];
  }
  return out;
}

std::string sourceName(RequestSource s) {
  switch (s) {
    case RequestSource::env:
      return "env";
    case RequestSource::mounts:
      return "mounts";
    case RequestSource::envIgnored:
      return "env-ignored";
    case RequestSource::none:
      break;
  }
  return "none";
}

Json explanationJson(const Explanation& e) {
  Json j = {{"value", e.value},
            {"source", sourceName(e.source)},
            {"identifiers", e.identifiers},
            {"ok", e.added.has_value()}};
  if (e.added) {
    Json entries = configJson(*e.added);
    j["devices"] = entries["devices"];
    j["rules"] = entries["rules"];
  } else {
    j["error"] = e.error;
    j["available"] = e.available;
    j["devices"] = Json::array();
    j["rules"] = Json::array();
  }
  return j;
}

std::string numbers(std::optional<int64_t> major, std::optional<int64_t> minor) {
  std::string s = major ? std::to_string(*major) : "*";
  s += ':';
  s += minor ? std::to_string(*minor) : "*";
  return s;
}

std::string explanationText(const Explanation& e, bool colour) {
  std::string s = std::string(kVisibleDevicesName) + "=\"" + e.value + "\"\n";
  if (e.source == RequestSource::none)
    s = std::string(kVisibleDevicesName) + " is unset or empty\n";
  if (e.source == RequestSource::mounts)
    s = "device-list mounts request \"" + e.value + "\" (" + std::string(kVisibleDevicesName) +
        " is not read)\n";
  if (e.source == RequestSource::envIgnored)
    s += "ignored: the container is not privileged and accept_env_when_unprivileged is false\n";
  if (!e.identifiers.empty()) {
    s += "identifiers:";
    for (const std::string& id : e.identifiers) {
      s += ' ';
      s += id.empty() ? "\"\"" : id;
    }
    s += "\n";
  }
  if (!e.added) {
    s += "the create would fail: " + e.error + "\n";
    s += "this host has: " + e.available + "\n";
    return s;
  }
  if (e.added->empty()) return s + "the create adds no device\n";
  Table devices{{"DEVICE", "TYPE", "NUMBERS", "MODE", "OWNER"}, {}};
  Table rules{{"RULE", "TYPE", "NUMBERS", "ACCESS"}, {}};
  for (const DeviceNode& n : *e.added) {
    std::vector<std::string> row{n.device.path.str()};
    for (std::string& cell : deviceCells(n.device)) row.push_back(std::move(cell));
    devices.rows.push_back(std::move(row));
    const oci::LinuxDeviceCgroup& r = n.rule;
    rules.rows.push_back(
        {r.allow ? "allow" : "deny", r.type.str(), numbers(r.major, r.minor), r.access.str()});
  }
  s += "\nthe create adds these device entries, in this order:\n";
  s += renderTable(devices, colour);
  s += "\nand these device cgroup rules:\n";
  s += renderTable(rules, colour);
  return s;
}

int run(const Options& o) {
  oci::Spec spec;
  RequestPolicy policy;  // a VALUE counts as in a container whose variable the create honours
  if (o.fromValue) {
    spec.process.emplace();
    spec.process->env.push_back(std::string(kVisibleDevicesName) + "=" + o.value);
  } else {
    Result<oci::Spec> read = bundleSpec(o.bundle);
    if (!read) return fail("explain", read.error());
    spec = std::move(read).value();
    // A create that cannot read its settings fails before it looks at the bundle.
    Result<config> settings = getConfig();
    if (!settings) {
      return fail("explain",
                  Error::text("the settings file " + std::string(kSettingsPath) +
                              ", which every create reads: " + settings.error().message()));
    }
    policy = settings->policy;
  }
  Explanation e = explain(spec, policy);
  bool written = o.json ? put(stdout, jsonText(explanationJson(e)))
                        : put(stdout, explanationText(e, colourWanted(stdout)));
  if (!written) return fail("explain", Error::withErrno("write standard output", errno));
  return e.added ? 0 : 1;
}

}  // namespace

Command addExplainCommand(CLI::App& parent) {
  CLI::App* app = parent.add_subcommand(
      "explain",
      "Show what a create would add for a JENTOR_VISIBLE_DEVICES value, without writing or "
      "starting anything; exit status 0 when the create would succeed, 1 when it would fail");
  auto o = std::make_shared<Options>();
  addFormatOptions(app, o->json);
  CLI::Option* value =
      app->add_option("VALUE", o->value, "A JENTOR_VISIBLE_DEVICES value, e.g. 0,1.1 or all");
  CLI::Option* bundle = app->add_option(
      "--bundle", o->bundle,
      "Explain this bundle's config.json instead, under the settings file's rules (" +
          std::string(kSettingsPath) + ")");
  value->excludes(bundle);
  bundle->excludes(value);
  app->callback([value, bundle] {
    if (value->count() == 0 && bundle->count() == 0) throw CLI::RequiredError("VALUE or --bundle");
  });
  return {app, [o, value] {
            o->fromValue = value->count() > 0;
            return run(*o);
          }};
}

}  // namespace jcr::ctk
