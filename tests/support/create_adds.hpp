// A CDI device against a real create: what the shim's create writes into config.json for a
// visible-devices value, and what an engine makes of a CDI device, in the same form. The tests of
// the CDI spec and of the DRA driver's claim specs compare the two.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "shim/create.hpp"

namespace createadds {

using nlohmann::json;
namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a real create writes into config.json for the value: linux.devices and
// linux.resources.devices, run in a child process (one library session per process). Nothing
// when the create fails.
inline std::optional<json> createAdds(const fs::path& bundle, const std::string& value) {
  std::ofstream(bundle / "config.json")
      << R"({"ociVersion":"1.1.0","process":{"env":["JENTOR_VISIBLE_DEVICES=)" << value
      << R"("]}})";
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);  // the binding's trace lines
    _exit(jcr::rewriteBundleSpec(bundle.string()) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  json config = json::parse(slurp(bundle / "config.json"));
  return json{{"devices", config["linux"]["devices"]},
              {"rules", config["linux"]["resources"]["devices"]}};
}

// A CDI device as the engine applies it: its own nodes, then the CDI spec-wide ones, turned into
// the config.json entries and allow rules they become. Compared as sets: the order is the engine's.
inline json engineGives(const json& spec, const json& device) {
  json devices = json::array();
  json rules = json::array();
  auto add = [&](const json& nodes) {
    for (const json& n : nodes) {
      devices.push_back({{"path", n["path"]},
                         {"type", n["type"]},
                         {"major", n["major"]},
                         {"minor", n["minor"]},
                         {"fileMode", n["fileMode"]},
                         {"uid", n["uid"]},
                         {"gid", n["gid"]}});
      rules.push_back({{"allow", true},
                       {"type", n["type"]},
                       {"major", n["major"]},
                       {"minor", n["minor"]},
                       {"access", n["permissions"]}});
    }
  };
  add(device["containerEdits"]["deviceNodes"]);
  add(spec["containerEdits"]["deviceNodes"]);
  return {{"devices", devices}, {"rules", rules}};
}

inline json sorted(json j) {
  for (auto& [k, v] : j.items()) std::sort(v.begin(), v.end());
  return j;
}

}  // namespace createadds
