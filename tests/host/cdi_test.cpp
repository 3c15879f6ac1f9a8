// The CDI spec: its text form, the whole-file write, and, on a simulated host, that every CDI
// device holds exactly what a real create adds to config.json for the same identifier.
//
// The host cases need the host's device nodes: they run when the binary is started inside the
// fake host (tests/cdi_fake_host.sh) and are skipped otherwise.
#include "core/host/cdi.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "core/host/session.hpp"
#include "shim/create.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/jcr-cdi-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The simulated library reads this inventory in every library session started afterwards.
void useInventory(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  setenv("JTML_SIM_INVENTORY", file.c_str(), 1);
}

oci::LinuxDevice node(std::string path, int64_t major, int64_t minor, uint32_t mode) {
  oci::LinuxDevice d;
  d.path = std::move(path);
  d.type = "c";
  d.major = major;
  d.minor = minor;
  d.fileMode = mode;
  d.uid = 0;
  d.gid = 44;
  return d;
}

jcr::cdi::Spec smallSpec() {
  jcr::cdi::Spec s;
  s.common.push_back({node("/dev/jttools", 121, 0, 0666), "rwm"});
  s.devices.push_back({"0.1", {{node("/dev/jtacc1", 120, 1, 0660), "rwm"}}});
  s.devices.push_back({"all", {{node("/dev/jtacc1", 120, 1, 0660), "rwm"}}});
  return s;
}

TEST(CdiRender, JsonCarriesVersionKindNamesAndNodes) {
  const std::string node1 = R"({
            "path": "/dev/jtacc1",
            "type": "c",
            "major": 120,
            "minor": 1,
            "fileMode": 432,
            "permissions": "rwm",
            "uid": 0,
            "gid": 44
          })";
  const std::string want = R"({
  "cdiVersion": "0.5.0",
  "kind": "jentor.com/device",
  "devices": [
    {
      "name": "0.1",
      "containerEdits": {
        "deviceNodes": [
          )" + node1 + R"(
        ]
      }
    },
    {
      "name": "all",
      "containerEdits": {
        "deviceNodes": [
          )" + node1 + R"(
        ]
      }
    }
  ],
  "containerEdits": {
    "deviceNodes": [
      {
        "path": "/dev/jttools",
        "type": "c",
        "major": 121,
        "minor": 0,
        "fileMode": 438,
        "permissions": "rwm",
        "uid": 0,
        "gid": 44
      }
    ]
  }
}
)";
  EXPECT_EQ(jcr::cdi::render(smallSpec(), jcr::cdi::Format::Json), want);
}

TEST(CdiRender, YamlReadsBackAsTheJsonWithNamesKeptAsTexts) {
  std::string yaml = jcr::cdi::render(smallSpec(), jcr::cdi::Format::Yaml);
  // "0.1" unquoted would read back as a number, which engines refuse as a device name.
  EXPECT_NE(yaml.find("name: \"0.1\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("cdiVersion: \"0.5.0\""), std::string::npos) << yaml;
  YAML::Node y = YAML::Load(yaml);
  json j = json::parse(jcr::cdi::render(smallSpec(), jcr::cdi::Format::Json));
  ASSERT_EQ(y["devices"].size(), j["devices"].size());
  for (size_t i = 0; i < j["devices"].size(); ++i) {
    EXPECT_EQ(y["devices"][i]["name"].as<std::string>(), j["devices"][i]["name"]);
    YAML::Node n = y["devices"][i]["containerEdits"]["deviceNodes"][0];
    const json& m = j["devices"][i]["containerEdits"]["deviceNodes"][0];
    EXPECT_EQ(n["path"].as<std::string>(), m["path"]);
    EXPECT_EQ(n["major"].as<int>(), m["major"]);
    EXPECT_EQ(n["fileMode"].as<int>(), m["fileMode"]);
    EXPECT_EQ(n["gid"].as<int>(), m["gid"]);
  }
  EXPECT_EQ(y["containerEdits"]["deviceNodes"][0]["path"].as<std::string>(), "/dev/jttools");
}

TEST(CdiReplaceFile, WritesWholeFileWithMode0644AndLeavesNoTemporary) {
  TempDir dir;
  fs::path file = dir.path() / "jentor.json";
  std::ofstream(file) << std::string(4096, 'x');  // longer than the new text: no stale tail
  mode_t old = umask(077);
  jcr::Status s = jcr::cdi::replaceFile(file, "{}\n");
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(slurp(file), "{}\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CdiReplaceFile, MissingDirectoryNamesTheFile) {
  TempDir dir;
  std::string file = (dir.path() / "no-such-dir" / "jentor.json").string();
  jcr::Status s = jcr::cdi::replaceFile(file, "{}\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "write " + file +
                ": create a new file beside it: No such file or directory; check that the "
                "directory exists and is writable");
}

// Errors that come before any node is looked at: no node needed on the host.
TEST(CdiBuild, HostErrorsSayWhatToCheck) {
  struct Case {
    const char* name;
    const char* inventory;
    const char* error;
  };
  const Case cases[] = {
      {"no card", "", "no cards: the management library reports no card on this host"},
      {"library start fails", "[[card]]\ncardId = 1\ntype = \"JX300\"\n[fail]\njtmlInit = 70005\n",
       "reading the device map: could not load JTML library"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useInventory(dir.path() / "inv.toml", c.inventory);
    jcr::Result<std::string> text = jcr::cdi::specText(jcr::cdi::Format::Json);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().message().starts_with(c.error)) << text.error().message();
  }
}

// The nodes of the fake host (tests/e2e/lib.sh) that the inventories below name.
bool onFakeHost() {
  return getenv("JCR_FAKE_HOST") != nullptr && access("/dev/jttools", F_OK) == 0;
}

// What a real create writes into config.json for the value: linux.devices and
// linux.resources.devices, run in a child process (one library session per process).
json createAdds(const fs::path& bundle, const std::string& value) {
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "create failed for " << value;
  json config = json::parse(slurp(bundle / "config.json"));
  return {{"devices", config["linux"]["devices"]},
          {"rules", config["linux"]["resources"]["devices"]}};
}

// A CDI device as the engine applies it: its own nodes, then the CDI spec-wide ones, turned into
// the config.json entries and allow rules they become. Compared as sets: the order is the engine's.
json engineGives(const json& spec, const json& device) {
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

json sorted(json j) {
  for (auto& [k, v] : j.items()) std::sort(v.begin(), v.end());
  return j;
}

struct HostCase {
  const char* name;
  const char* inventory;  // file below the source tree
  std::vector<std::string> devices;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

class CdiOnHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(CdiOnHost, EveryDeviceHoldsWhatTheCreateAdds) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/cdi_fake_host.sh)";
  const HostCase& c = GetParam();
  TempDir dir;
  useInventory(dir.path() / "inv.toml", slurp(std::string(JCR_SOURCE_DIR) + "/" + c.inventory));
  jcr::Result<std::string> text = jcr::cdi::specText(jcr::cdi::Format::Json);
  ASSERT_TRUE(text.ok()) << text.error().message();
  jcr::Result<std::string> again = jcr::cdi::specText(jcr::cdi::Format::Json);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*text, *again) << "same host, same bytes";

  json spec = json::parse(*text);
  EXPECT_EQ(spec["cdiVersion"], "0.5.0");
  EXPECT_EQ(spec["kind"], "jentor.com/device");
  ASSERT_EQ(spec["containerEdits"]["deviceNodes"].size(), 1u);
  EXPECT_EQ(spec["containerEdits"]["deviceNodes"][0]["path"], "/dev/jttools");
  std::vector<std::string> names;
  for (const json& d : spec["devices"]) names.push_back(d["name"]);
  EXPECT_EQ(names, c.devices);

  fs::create_directory(dir.path() / "bundle");
  for (const json& d : spec["devices"]) {
    SCOPED_TRACE(d["name"].get<std::string>());
    json created = createAdds(dir.path() / "bundle", d["name"]);
    EXPECT_EQ(sorted(engineGives(spec, d)), sorted(created));
    EXPECT_EQ(created["devices"][0]["path"], "/dev/jttools") << "the create puts it first";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, CdiOnHost,
    ::testing::Values(
        HostCase{"JX300",
                 "tests/data/hosts/two-cards.toml",
                 {"0", "0.0", "0.1", "1", "1.0", "1.1", "all"}},
        // The PCIe nodes of a JT24 card come from each die's own PCI information.
        HostCase{"JT24", "tests/data/hosts/two-jt24.toml", {"0", "0.0", "0.1", "1", "1.0", "all"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
