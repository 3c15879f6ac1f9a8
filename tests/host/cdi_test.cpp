// The CDI spec: its text form, the whole-file write, and, on a simulated host, that every CDI
// device holds exactly what a real create adds to config.json for the same identifier.
//
// The host cases need the host's device nodes: they run when the binary is started inside the
// fake host (tests/cdi_fake_host.sh) and are skipped otherwise.
#include "core/host/cdi.hpp"
#include "core/host/cdi_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/host/session.hpp"
#include "tests/support/create_adds.hpp"

namespace {

namespace fs = std::filesystem;
using createadds::createAdds;
using createadds::engineGives;
using createadds::sorted;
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

jcr::DeviceNode node(const std::string& path, int64_t major, int64_t minor, uint32_t mode) {
  jcr::DeviceNode n;
  n.device.path = path;
  n.device.type = "c";
  n.device.major = major;
  n.device.minor = minor;
  n.device.fileMode = mode;
  n.device.uid = 0;
  n.device.gid = 44;
  n.rule = {true, "c", major, minor, "rwm"};
  return n;
}

jcr::cdi::Spec smallSpec() {
  jcr::cdi::Spec s;
  s.common.push_back(node("/dev/jttools", 121, 0, 0666));
  s.devices.push_back({"0.1", {node("/dev/jtacc1", 120, 1, 0660)}});
  s.devices.push_back({"all", {node("/dev/jtacc1", 120, 1, 0660)}});
  s.omitted.push_back({{"1"}, "not rendered"});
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

// Engines read only *.json and *.yaml from their CDI directories: any other name would be a spec
// that is written and never read.
TEST(CdiFileFormat, OnlyNamesEnginesRead) {
  using jcr::cdi::Format;
  const std::pair<const char*, Format> read[] = {
      {"/etc/cdi/jentor.json", Format::Json},
      {"jentor.yaml", Format::Yaml},
      {"/run/cdi/a.b.yaml", Format::Yaml},
  };
  for (const auto& [name, format] : read) {
    jcr::Result<Format> f = jcr::cdi::fileFormat(name);
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().message();
    EXPECT_EQ(*f, format) << name;
  }
  for (const char* name : {"/etc/cdi/jentor.yml", "jentor", "jentor.JSON", "jentor.json.bak",
                           "/etc/cdi/json", "jentor.yaml/"}) {
    jcr::Result<Format> f = jcr::cdi::fileFormat(name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_EQ(f.error().message(),
              "CDI spec file " + std::string(name) +
                  ": the name must end in .json or .yaml, the only files engines read from their "
                  "CDI directories");
  }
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

// --- reading CDI spec files back: every file an engine's directory may hold is refused by name
// and place, within limits, never a crash

// "a: &a [x, x, ...]\nb: &b [*a, *a, ...]" nine levels deep: 9^9 values once expanded.
std::string aliasBomb() {
  std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) y += (k ? ", " : "") + prev;
    y += "]\n";
  }
  return y;
}

TEST(CdiSpecFile, RefusedWithWhatIsWrongAndWhere) {
  using jcr::cdi::Format;
  const std::string kind = R"("cdiVersion":"0.5.0","kind":"jentor.com/device")";
  const struct {
    const char* name;
    Format format;
    std::string text;
    std::string error;
  } cases[] = {
      {"kind a number", Format::Json, R"({"cdiVersion":"0.5.0","kind":7})",
       "kind is a number, not a text (7); quote it (\"7\")"},
      {"devices an object", Format::Json, "{" + kind + R"(,"devices":{}})",
       "devices is a mapping, not a list"},
      {"device name a number", Format::Json, "{" + kind + R"(,"devices":[{"name":0}]})",
       "devices[0].name is a number, not a text (0); quote it (\"0\")"},
      {"device without a name", Format::Json, "{" + kind + R"(,"devices":[{}]})",
       "devices[0] has no name"},
      {"device a list", Format::Json, "{" + kind + R"(,"devices":[[]]})",
       "devices[0] is a list, not a mapping"},
      {"edits a list", Format::Json, "{" + kind + R"(,"containerEdits":[]})",
       "containerEdits is a list, not a mapping"},
      {"node path missing", Format::Json,
       "{" + kind + R"(,"devices":[{"name":"0","containerEdits":{"deviceNodes":[{}]}}]})",
       "devices[0].containerEdits.deviceNodes[0] has no path"},
      {"major a text", Format::Json,
       "{" + kind + R"(,"containerEdits":{"deviceNodes":[{"path":"/dev/x","major":"120"}]}})",
       "containerEdits.deviceNodes[0].major is a text, not a number"},
      {"minor beyond 64 bits", Format::Json,
       "{" + kind +
           R"(,"containerEdits":{"deviceNodes":[{"path":"/dev/x","minor":18446744073709551615}]}})",
       "containerEdits.deviceNodes[0].minor is not a whole number of 64 bits"},
      {"top level a list", Format::Json, "[]", "the top level is a list, not a mapping"},
      {"JSON syntax", Format::Json, "{\"kind\": }", "parse error at line 1, column 10"},
      {"JSON nested too deep", Format::Json, std::string(65, '[') + std::string(65, ']'),
       "line 1: arrays and objects nested more than 64 deep"},
      // The way a person writes this project's device names in YAML, read as numbers by YAML.
      {"YAML name 0", Format::Yaml,
       "cdiVersion: 0.5.0\nkind: jentor.com/device\ndevices:\n- name: 0\n",
       "devices[0].name is a number, not a text (0); quote it (\"0\")"},
      {"YAML name 0.1", Format::Yaml, "kind: jentor.com/device\ndevices: [{name: 0.1}]\n",
       "devices[0].name is a number, not a text (0.1)"},
      {"YAML name true", Format::Yaml, "kind: jentor.com/device\ndevices: [{name: yes}]\n",
       "devices[0].name is true or false, not a text"},
      {"YAML digits beyond 64 bits", Format::Yaml,
       "kind: jentor.com/device\ndevices: [{name: 99999999999999999999999}]\n",
       "devices[0].name is a number, not a text"},
      {"YAML alias bomb", Format::Yaml, aliasBomb(), "more than 1048576 values, aliases expanded"},
      {"YAML alias inside its own anchor", Format::Yaml, "&a [*a]\n",
       "line 1: an alias inside the list or mapping it names"},
      {"YAML nested too deep", Format::Yaml, std::string(65, '[') + std::string(65, ']'),
       "lists and mappings nested more than 64 deep"},
      {"YAML unclosed, far too deep", Format::Yaml, std::string(5000, '['), "line 1"},
      {"YAML key a list", Format::Yaml, "? [a]\n: b\n", "a mapping key that is not a text"},
      {"YAML empty", Format::Yaml, "", "the top level is null, not a mapping"},
      {"YAML syntax", Format::Yaml, "kind: [\n", "yaml-cpp: error at line"},
      {"too big", Format::Json, std::string(jcr::cdi::kMaxFileBytes + 1, ' '),
       "more than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jcr::Result<jcr::cdi::SpecFile> spec = jcr::cdi::parseSpecFile(c.text, c.format);
    ASSERT_FALSE(spec.ok());
    EXPECT_NE(spec.error().message().find(c.error), std::string::npos) << spec.error().message();
  }
}

TEST(CdiSpecFile, ReadsWhatTheToolsCompareInBothFormats) {
  const std::string json = jcr::cdi::render(smallSpec(), jcr::cdi::Format::Json);
  const std::string yaml = jcr::cdi::render(smallSpec(), jcr::cdi::Format::Yaml);
  for (const auto& [text, format] :
       {std::pair{json, jcr::cdi::Format::Json}, std::pair{yaml, jcr::cdi::Format::Yaml}}) {
    jcr::Result<jcr::cdi::SpecFile> spec = jcr::cdi::parseSpecFile(text, format);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_EQ(spec->kind, "jentor.com/device");
    ASSERT_EQ(spec->devices.size(), 2u);
    EXPECT_EQ(spec->devices[0].name, "0.1");
    ASSERT_EQ(spec->devices[0].nodes.size(), 1u);
    const jcr::cdi::FileNode& n = spec->devices[0].nodes[0];
    EXPECT_EQ(n.path, "/dev/jtacc1");
    EXPECT_EQ(n.type, "c");
    EXPECT_EQ(n.major, 120);
    EXPECT_EQ(n.minor, 1);
    ASSERT_EQ(spec->common.size(), 1u);
    EXPECT_EQ(spec->common[0].path, "/dev/jttools");
  }
  // Aliases within the limit are values like any other; another kind's members are not looked at.
  jcr::Result<jcr::cdi::SpecFile> aliased = jcr::cdi::parseSpecFile(
      "kind: jentor.com/device\ndevices:\n- name: &n x1\n- name: *n\n", jcr::cdi::Format::Yaml);
  ASSERT_TRUE(aliased.ok()) << aliased.error().message();
  ASSERT_EQ(aliased->devices.size(), 2u);
  EXPECT_EQ(aliased->devices[1].name, "x1");
  jcr::Result<jcr::cdi::SpecFile> other = jcr::cdi::parseSpecFile(
      R"({"kind":"other.com/x","devices":{"name":0}})", jcr::cdi::Format::Json);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->kind, "other.com/x");
}

TEST(CdiSpecFile, FileErrorsNameTheFile) {
  TempDir dir;
  const fs::path big = dir.path() / "big.json";
  {
    std::ofstream out(big);
    out << std::string(jcr::cdi::kMaxFileBytes + 1, ' ');
  }
  jcr::Result<jcr::cdi::SpecFile> r = jcr::cdi::readSpecFile(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "read " + big.string() + ": the file holds more than 16777216 bytes");
  const fs::path bad = dir.path() / "bad.yaml";
  std::ofstream(bad) << "kind: jentor.com/device\ndevices: [{name: 1}]\n";
  r = jcr::cdi::readSpecFile(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), bad.string() +
                                     ": not a CDI spec that can be read: devices[0].name is a "
                                     "number, not a text (1); quote it (\"1\")");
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
    jcr::Result<jcr::cdi::Spec> spec = jcr::cdi::build();
    ASSERT_FALSE(spec.ok());
    EXPECT_TRUE(spec.error().message().starts_with(c.error)) << spec.error().message();
  }
}

// The nodes of the fake host (tests/e2e/lib.sh) that the inventories below name.
bool onFakeHost() {
  return getenv("JCR_FAKE_HOST") != nullptr && access("/dev/jttools", F_OK) == 0;
}

std::string hostFile(const char* name) {
  return slurp(std::string(JCR_SOURCE_DIR) + "/tests/data/hosts/" + name);
}

// Identifiers the CDI spec leaves out together, and what that means for a create of each.
struct Left {
  std::vector<std::string> ids;
  const char* why;   // a part of the reason given
  bool createFails;  // else the create adds the control node alone
};

struct HostCase {
  const char* name;
  std::string inventory;
  std::vector<std::string> devices;
  std::vector<Left> omitted = {};
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

class CdiOnHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(CdiOnHost, EveryDeviceHoldsWhatTheCreateAdds) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/cdi_fake_host.sh)";
  const HostCase& c = GetParam();
  TempDir dir;
  useInventory(dir.path() / "inv.toml", c.inventory);
  jcr::Result<jcr::cdi::Spec> built = jcr::cdi::build();
  ASSERT_TRUE(built.ok()) << built.error().message();
  std::string text = jcr::cdi::render(*built, jcr::cdi::Format::Json);
  jcr::Result<jcr::cdi::Spec> again = jcr::cdi::build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(text, jcr::cdi::render(*again, jcr::cdi::Format::Json)) << "same host, same bytes";

  json spec = json::parse(text);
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
    // The CDI library refuses a device without edits, and with it the whole spec.
    EXPECT_FALSE(d["containerEdits"]["deviceNodes"].empty());
    std::optional<json> created = createAdds(dir.path() / "bundle", d["name"]);
    ASSERT_TRUE(created) << "the create fails for a device of the CDI spec";
    EXPECT_EQ(sorted(engineGives(spec, d)), sorted(*created));
    EXPECT_EQ((*created)["devices"][0]["path"], "/dev/jttools") << "the create puts it first";
  }

  ASSERT_EQ(built->omitted.size(), c.omitted.size());
  for (size_t i = 0; i < c.omitted.size(); ++i) {
    const Left& want = c.omitted[i];
    const jcr::cdi::Omission& got = built->omitted[i];
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_NE(got.why.find(want.why), std::string::npos) << got.why;
    for (const std::string& id : want.ids) {
      SCOPED_TRACE("left out " + id);
      std::optional<json> created = createAdds(dir.path() / "bundle", id);
      if (want.createFails) {
        EXPECT_FALSE(created) << "a create accepts it: it belongs in the CDI spec";
      } else {
        ASSERT_TRUE(created);
        ASSERT_EQ((*created)["devices"].size(), 1u) << "it has a node of its own";
        EXPECT_EQ((*created)["devices"][0]["path"], "/dev/jttools");
      }
    }
  }
}

// A healthy JT24 card, first on every host below that adds a card.
constexpr const char* kJT24Card = R"([[card]]
cardId = 4
type = "JT24"
  [[card.die]]
  jtacc = "jtacc0"
  render = "renderD128"
  video = "jtvideo0"
  pcie = ["jtpcie0", "jtpcie_ver0", "jtpcie_ctl0"]
)";

constexpr const char* kNoNode = "no node of their own";

// The two-card JX300 host whose last die has an index that names no die of its card: the
// binding reads the index's low byte, 44 for 300.
std::string unresolvableDie() {
  std::string inv = hostFile("two-cards.toml");
  std::string last = "jtacc = \"jtacc3\"";
  return inv.replace(inv.find(last), last.size(), "dieIndex = 300\n  " + last);
}

INSTANTIATE_TEST_SUITE_P(
    Families, CdiOnHost,
    ::testing::Values(
        HostCase{"JX300",
                 hostFile("two-cards.toml"),
                 // Positions, then the same devices under their stable IDs.
                 {"0", "0.0", "0.1", "1", "1.0", "1.1", "card3", "card3-die0", "card3-die1",
                  "card7", "card7-die0", "card7-die1", "all"}},
        // The PCIe nodes of a JT24 card come from each die's own PCI information. Card 0's ID is
        // its bus id, card 1 has none.
        HostCase{"JT24",
                 hostFile("two-jt24.toml"),
                 {"0", "0.0", "0.1", "1", "1.0", "0000:17:00.0", "0000:17:00.0-die0",
                  "0000:17:00.0-die1", "card6", "card6-die0", "all"}},
        // No dies and no PCIe names: card 1 and its die record select /dev/jttools alone.
        HostCase{"JT24CardWithoutNodes",
                 std::string(kJT24Card) + "[[card]]\ncardId = 6\ntype = \"JT24\"\ndieNum = 0\n",
                 {"0", "0.0", "card4", "card4-die0", "all"},
                 {{{"1", "1.0"}, kNoNode, false}}},
        HostCase{"JX300DieWithEmptyNames",
                 R"([[card]]
cardId = 3
type = "JX300"
  [[card.die]]
  jtacc = "jtacc0"
  render = "renderD128"
  video = "jtvideo0"
  [[card.die]]
  jtacc = ""
  render = ""
  video = ""
)",
                 {"0", "0.0", "card3", "card3-die0", "all"},
                 {{{"0.1"}, kNoNode, false}}},
        // A create resolves every die before it looks up an identifier: only "all" works.
        HostCase{"JX300DieUnresolvable",
                 unresolvableDie(),
                 {"all"},
                 {{{"0", "1"},
                   "msg: not found), so a create refuses every identifier but \"all\"",
                   true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A spec without devices is refused whole: nothing is better than a file engines reject.
TEST(CdiBuildOnHost, NoDeviceWithANodeIsAnError) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/cdi_fake_host.sh)";
  TempDir dir;
  useInventory(dir.path() / "inv.toml", "[[card]]\ncardId = 6\ntype = \"JT24\"\ndieNum = 0\n");
  jcr::Result<jcr::cdi::Spec> spec = jcr::cdi::build();
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(
      spec.error().message(),
      "no device to write, and engines refuse a CDI spec without devices; left out 0, 0.0, "
      "all: " +
          std::string(kNoNode) +
          ": a create adds only /dev/jttools for them, which the CDI spec gives every device, "
          "and engines refuse a CDI device without edits (and with it the whole spec)");
}

}  // namespace
