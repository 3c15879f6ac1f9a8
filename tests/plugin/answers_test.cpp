// Allocate's four answers, in-process: the plugin's own functions over the device list the monitor
// builds from the simulated library, on a /dev of this process's own (a private mount namespace
// whose /dev is a tmpfs holding the simulated hosts' nodes), with no plugin process started.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "plugin/allocate.hpp"
#include "plugin/cdi_spec.hpp"
#include "plugin/devices.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using fakekubelet::answer;
using plugintest::kJT24;
using plugintest::kJT24Nodes;
using plugintest::kJX300;
using plugintest::kJX300Nodes;

// Twelve one-die cards that the library gives one bus id: every answer names a position, and card
// 10 is listed before card 2.
const plugintest::GeneratedHost kTwelveSameSlot = plugintest::jx300Host(12, 1, true);

// Why this process cannot have a /dev of its own; empty once it has one.
std::string gNoFakeDev = "not set up";

class FakeDev : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      gNoFakeDev = "needs root for device nodes and a mount namespace";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
      gNoFakeDev = "a private /dev cannot be mounted here";
      return;
    }
    std::set<std::string> names{"jttools"};
    names.insert(kJX300Nodes.begin(), kJX300Nodes.end());
    names.insert(kJT24Nodes.begin(), kJT24Nodes.end());
    for (const std::string& n : kTwelveSameSlot.nodes) names.insert(n);
    unsigned minor = 0;
    for (const std::string& n : names) {
      std::filesystem::create_directories(std::filesystem::path("/dev/" + n).parent_path());
      if (mknod(("/dev/" + n).c_str(), S_IFCHR | 0600, makedev(120, minor++)) != 0) {
        gNoFakeDev = "mknod /dev/" + n + " fails";
        return;
      }
    }
    // The library sessions' children write their standard error there.
    if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) {
      gNoFakeDev = "mknod /dev/null fails";
      return;
    }
    gNoFakeDev.clear();
  }
};
const auto* const kFakeDev = ::testing::AddGlobalTestEnvironment(new FakeDev);

// The monitor's device list of a host: its inventory read by the simulated library, and its nodes
// marked in this process's /dev.
std::vector<plugin::PluginDevice> devicesOf(const std::string& inventory, plugin::Resource r) {
  testfiles::TempDir dir;
  setenv("JTML_SIM_INVENTORY", dir.write("inventory.toml", inventory).c_str(), 1);
  jcr::Result<std::vector<plugin::InventoryEntry>> read = plugin::readInventory();
  unsetenv("JTML_SIM_INVENTORY");
  EXPECT_TRUE(read.ok()) << read.error().message();
  return read ? plugin::buildDevices(*read, r, "/nonexistent")
              : std::vector<plugin::PluginDevice>{};
}

grpc::Status allocate(const plugin::Options& o, const std::vector<plugin::PluginDevice>& devices,
                      const std::vector<std::string>& ids,
                      v1beta1::ContainerAllocateResponse* out) {
  v1beta1::ContainerAllocateRequest req;
  for (const std::string& id : ids) req.add_devices_ids(id);
  bool stale = false;
  grpc::Status s = plugin::allocateContainer(o, devices, "", req, out, stale);
  EXPECT_FALSE(stale) << "nothing changed since the list was made";
  return s;
}

plugin::Options with(plugin::Resource r, plugin::Strategy s, std::string cdiSpec = {}) {
  plugin::Options o;
  o.resource = r;
  o.strategy = s;
  if (!cdiSpec.empty()) o.cdiSpec = std::move(cdiSpec);
  return o;
}

using R = plugin::Resource;
using S = plugin::Strategy;

// Each strategy's answer for both families: stable IDs in the device list's order, whatever the
// request's order.
TEST(PluginAnswer, GivesTheDevicesInTheStrategysForm) {
  if (!gNoFakeDev.empty()) GTEST_SKIP() << gNoFakeDev;
  const struct {
    const char* name;
    const std::string* inventory;
    R resource;
    S strategy;
    std::vector<std::string> ids;
    std::string expected;
  } cases[] = {
      {"env_cards",
       &kJX300,
       R::card,
       S::env,
       {"0000:AF:00.0", "0000:3b:00.0"},
       "JENTOR_VISIBLE_DEVICES=0000:3b:00.0,0000:AF:00.0\n"},
      {"env_dies",
       &kJX300,
       R::die,
       S::env,
       {"0000:AF:00.0-die0", "0000:3b:00.0-die1"},
       "JENTOR_VISIBLE_DEVICES=0000:3b:00.0-die1,0000:AF:00.0-die0\n"},
      {"env_jt24_card", &kJT24, R::card, S::env, {"card2"}, "JENTOR_VISIBLE_DEVICES=card2\n"},
      {"cdi_dies",
       &kJX300,
       R::die,
       S::cdi,
       {"0000:3b:00.0-die1", "0000:AF:00.0-die0"},
       "cdi jentor.com/device=0000:3b:00.0-die1\ncdi jentor.com/device=0000:AF:00.0-die0\n"},
      {"cdi_jt24_card", &kJT24, R::card, S::cdi, {"card2"}, "cdi jentor.com/device=card2\n"},
      {"device_specs_die",
       &kJX300,
       R::die,
       S::deviceSpecs,
       {"0000:3b:00.0-die1"},
       plugintest::kJX300Die01Specs},
      // One read-only /dev/null per ID, in the device list's order, and nothing else.
      {"volume_mounts_dies",
       &kJX300,
       R::die,
       S::volumeMounts,
       {"0000:AF:00.0-die0", "0000:3b:00.0-die1"},
       "mount /dev/null>/var/run/jentor-container-devices/0000:3b:00.0-die1:ro\n"
       "mount /dev/null>/var/run/jentor-container-devices/0000:AF:00.0-die0:ro\n"},
      {"volume_mounts_jt24_card",
       &kJT24,
       R::card,
       S::volumeMounts,
       {"card2"},
       "mount /dev/null>/var/run/jentor-container-devices/card2:ro\n"},
      // A JT24 card: the PCIe nodes of each of its dies, and every die's nodes.
      {"device_specs_jt24_card",
       &kJT24,
       R::card,
       S::deviceSpecs,
       {"card5"},
       "/dev/jttools>/dev/jttools:rwm\n/dev/jtpcie0>/dev/jtpcie0:rwm\n"
       "/dev/jtpcie_ctl0>/dev/jtpcie_ctl0:rwm\n/dev/jtacc0>/dev/jtacc0:rwm\n"
       "/dev/dri/renderD128>/dev/dri/renderD128:rwm\n/dev/jtvideo0>/dev/jtvideo0:rwm\n"
       "/dev/jtpcie1>/dev/jtpcie1:rwm\n/dev/jtpcie_ctl1>/dev/jtpcie_ctl1:rwm\n"
       "/dev/jtacc1>/dev/jtacc1:rwm\n/dev/dri/renderD129>/dev/dri/renderD129:rwm\n"
       "/dev/jtvideo1>/dev/jtvideo1:rwm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<plugin::PluginDevice> devices = devicesOf(*c.inventory, c.resource);
    v1beta1::ContainerAllocateResponse r;
    grpc::Status s = allocate(with(c.resource, c.strategy), devices, c.ids, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(answer(r), c.expected);
  }
}

// The node paths a CDI-capable engine gives a container for these CDI device names of the CDI
// spec: the CDI spec-wide nodes, then each named device's nodes, each path once.
std::vector<std::string> cdiNodesFor(const std::string& specText,
                                     const std::vector<std::string>& names) {
  nlohmann::json spec = nlohmann::json::parse(specText);
  std::vector<std::string> paths;
  auto add = [&](const nlohmann::json& edits) {
    for (const auto& n : edits.value("deviceNodes", nlohmann::json::array())) {
      std::string p = n.at("path");
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    }
  };
  add(spec.at("containerEdits"));
  for (const std::string& name : names) {
    std::string kind = spec.at("kind");
    for (const auto& d : spec.at("devices"))
      if (kind + "=" + d.at("name").get<std::string>() == name) add(d.at("containerEdits"));
  }
  return paths;
}

// The cdi answer's names, looked up in the CDI spec the cdi strategy writes, give the nodes of the
// device-specs answer; the volume-mounts answer mounts one path per ID that the env answer names.
TEST(PluginThreeStrategies, GiveTheSameNodes) {
  if (!gNoFakeDev.empty()) GTEST_SKIP() << gNoFakeDev;
  const struct {
    const char* name;
    const std::string* inventory;
    R resource;
    std::vector<std::string> ids;
  } cases[] = {
      {"jx300_cards", &kJX300, R::card, {"0000:AF:00.0", "0000:3b:00.0"}},
      {"jx300_dies", &kJX300, R::die, {"0000:3b:00.0-die1", "0000:AF:00.0-die0"}},
      {"jt24_card", &kJT24, R::card, {"card5"}},
      {"jt24_dies", &kJT24, R::die, {"card5-die1", "card2-die0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfiles::TempDir dir;
    const std::string specPath = dir.path() + "/jentor.json";
    std::string inventory = dir.write("inventory.toml", *c.inventory);
    std::vector<plugin::PluginDevice> devices = devicesOf(*c.inventory, c.resource);
    std::map<S, v1beta1::ContainerAllocateResponse> answers;
    for (S s : {S::env, S::cdi, S::deviceSpecs, S::volumeMounts})
      ASSERT_TRUE(allocate(with(c.resource, s), devices, c.ids, &answers[s]).ok());
    setenv("JTML_SIM_INVENTORY", inventory.c_str(), 1);
    std::string notWritten = plugin::writeCdiSpec(with(c.resource, S::cdi, specPath));
    unsetenv("JTML_SIM_INVENTORY");
    ASSERT_EQ(notWritten, "");
    std::vector<std::string> specs;
    for (const auto& d : answers[S::deviceSpecs].devices()) specs.push_back(d.host_path());
    std::vector<std::string> names;
    for (const auto& d : answers[S::cdi].cdi_devices()) names.push_back(d.name());
    EXPECT_EQ(cdiNodesFor(testfiles::slurp(specPath), names), specs);
    std::string mounted;
    for (const auto& m : answers[S::volumeMounts].mounts()) {
      if (!mounted.empty()) mounted += ',';
      mounted += m.container_path().substr(m.container_path().rfind('/') + 1);
    }
    EXPECT_EQ(mounted, answers[S::env].envs().at("JENTOR_VISIBLE_DEVICES"));
    EXPECT_GT(specs.size(), 1u);
  }
}

// kJX300 with both cards in one slot: the library gives them one bus id, so no card or die has an
// ID of its own and the answers name positions.
std::string sameSlot(std::string inventory) {
  for (size_t at; (at = inventory.find("0000:AF:00.0")) != std::string::npos;)
    inventory.replace(at, 12, "0000:3b:00.0");
  return inventory;
}

// Every node of card c of a JX300 host of `dies` dies a card, numbered as kJX300 and jx300Host
// number them.
std::vector<std::string> cardNodes(int c, int dies) {
  std::vector<std::string> nodes;
  for (const char* p : {"jtpcie", "jtpcie_ver", "jtpcie_ctl"})
    nodes.push_back(p + std::to_string(c));
  for (int i = c * dies; i < (c + 1) * dies; ++i)
    for (std::string n : {"jtacc" + std::to_string(i), "dri/renderD" + std::to_string(128 + i),
                          "jtvideo" + std::to_string(i)})
      nodes.push_back(std::move(n));
  return nodes;
}

// Nodes of this process's /dev taken away (or replaced by another node) for a while; put back as
// they were at the end.
class NodesChanged {
 public:
  NodesChanged(const std::vector<std::string>& names, bool replace) {
    for (const std::string& n : names) {
      std::string path = "/dev/" + n;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || unlink(path.c_str()) != 0) {
        ADD_FAILURE() << "cannot take " << path << " away";
        continue;
      }
      taken_.emplace_back(path, st.st_rdev);
      if (replace) {
        EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(121, 0)), 0) << path;
      }
    }
  }
  ~NodesChanged() {
    for (const auto& [path, rdev] : taken_) {
      unlink(path.c_str());
      EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0600, rdev), 0) << path;
    }
  }
  NodesChanged(const NodesChanged&) = delete;
  NodesChanged& operator=(const NodesChanged&) = delete;

 private:
  std::vector<std::pair<std::string, dev_t>> taken_;
};

// Allocate answers from the monitor's last list, and the host may have changed since. What it
// looks at again: every node of the chosen devices, which must be the nodes the list marked, and
// where the answer names a position, one node of each card numbered before it (a card taken out
// renumbers the cards after it). An answer by ID or by nodes cannot move with the cards before
// it, and is given. A refusal for a change marks the list stale (the monitor looks again).
TEST(PluginRevalidation, RefusesWhatMayHaveChangedAndOnlyThat) {
  if (!gNoFakeDev.empty()) GTEST_SKIP() << gNoFakeDev;
  const std::string kMoved = "may have moved: the device at position ";
  const std::string kRetry = " changed since the last check (";
  const struct {
    const char* name;
    std::string inventory;
    R resource;
    S strategy;
    std::string id;
    std::vector<std::string> changed;  // nodes taken away
    bool replaced;                     // ...and made again as another node
    std::string expected;              // the answer, or the refusal's message
  } cases[] = {
      {"own_node_replaced",
       kJX300,
       R::card,
       S::env,
       "0000:AF:00.0",
       {"jtacc2"},
       true,
       "Allocate: device 0000:AF:00.0 (position 1) is Unhealthy: /dev/jtacc2: now c 121:0, c 120:"},
      {"control_node_gone",
       kJX300,
       R::die,
       S::deviceSpecs,
       "0000:3b:00.0-die1",
       {"jttools"},
       false,
       "Allocate: device 0000:3b:00.0-die1 (position 0.1) is Unhealthy: /dev/jttools: No such "
       "file or directory"},
      {"shared_card_node_of_a_die_gone",
       kJX300,
       R::die,
       S::env,
       "0000:AF:00.0-die0",
       {"jtpcie_ctl1"},
       false,
       "Allocate: device 0000:AF:00.0-die0 (position 1.0) is Unhealthy: /dev/jtpcie_ctl1: No such "
       "file or directory"},
      // Answers by ID: the shim (or the CDI spec) finds the card wherever it is at the create.
      {"card_before_gone_env_by_id", kJX300, R::card, S::env, "0000:AF:00.0", cardNodes(0, 2),
       false, "JENTOR_VISIBLE_DEVICES=0000:AF:00.0\n"},
      {"card_before_gone_cdi_by_id", kJX300, R::die, S::cdi, "0000:AF:00.0-die1", cardNodes(0, 2),
       false, "cdi jentor.com/device=0000:AF:00.0-die1\n"},
      {"card_before_gone_volume_mounts_by_id", kJX300, R::die, S::volumeMounts, "0000:AF:00.0-die0",
       cardNodes(0, 2), false,
       "mount /dev/null>/var/run/jentor-container-devices/0000:AF:00.0-die0:ro\n"},
      // Answers by position: the card before gone may have renumbered the device.
      {"card_before_gone_env_by_position", sameSlot(kJX300), R::die, S::env,
       "0000:3b:00.0-die1@1.1", cardNodes(0, 2), false,
       "Allocate: device 0000:3b:00.0-die1@1.1 (position 1.1) " + kMoved + "0.0" + kRetry +
           "/dev/jtpcie0: No such file or directory); the device list is read again, retry"},
      {"card_before_gone_cdi_by_position", sameSlot(kJX300), R::card, S::cdi, "0000:3b:00.0@1",
       cardNodes(0, 2), false,
       "Allocate: device 0000:3b:00.0@1 (position 1) " + kMoved + "0" + kRetry +
           "/dev/jtpcie0: No such file or directory); the device list is read again, retry"},
      {"card_before_replaced_volume_mounts_by_position",
       sameSlot(kJX300),
       R::die,
       S::volumeMounts,
       "0000:3b:00.0-die0@1.0",
       {"jtpcie0"},
       true,
       "Allocate: device 0000:3b:00.0-die0@1.0 (position 1.0) " + kMoved + "0.0" + kRetry +
           "/dev/jtpcie0: now c 121:0, c 120:"},
      // The nodes themselves: exact whatever the cards before did.
      {"card_before_gone_device_specs", sameSlot(kJX300), R::die, S::deviceSpecs,
       "0000:3b:00.0-die1@1.1", cardNodes(0, 2), false,
       "/dev/jttools>/dev/jttools:rwm\n/dev/jtpcie1>/dev/jtpcie1:rwm\n"
       "/dev/jtpcie_ver1>/dev/jtpcie_ver1:rwm\n/dev/jtpcie_ctl1>/dev/jtpcie_ctl1:rwm\n"
       "/dev/jtacc3>/dev/jtacc3:rwm\n/dev/dri/renderD131>/dev/dri/renderD131:rwm\n"
       "/dev/jtvideo3>/dev/jtvideo3:rwm\n"},
      // Cards after it, or a node of a card before it that stays (it is still counted), move
      // nothing.
      {"card_after_gone_by_position", sameSlot(kJX300), R::die, S::env, "0000:3b:00.0-die1@0.1",
       cardNodes(1, 2), false, "JENTOR_VISIBLE_DEVICES=0.1\n"},
      {"die_node_of_a_card_before_gone",
       sameSlot(kJX300),
       R::die,
       S::env,
       "0000:3b:00.0-die0@1.0",
       {"jtvideo1"},
       false,
       "JENTOR_VISIBLE_DEVICES=1.0\n"},
      // Card 10 is listed before card 2 ("10.0" < "2.0") but numbered after it.
      {"card_listed_before_numbered_after", kTwelveSameSlot.inventory, R::die, S::env,
       "0000:3b:00.0-die0@2.0", cardNodes(10, 1), false, "JENTOR_VISIBLE_DEVICES=2.0\n"},
      {"card_numbered_before_listed_before", kTwelveSameSlot.inventory, R::die, S::env,
       "0000:3b:00.0-die0@11.0", cardNodes(1, 1), false,
       "Allocate: device 0000:3b:00.0-die0@11.0 (position 11.0) " + kMoved + "1.0" + kRetry +
           "/dev/jtpcie1: No such file or directory); the device list is read again, retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<plugin::PluginDevice> devices = devicesOf(c.inventory, c.resource);
    v1beta1::ContainerAllocateRequest req;
    req.add_devices_ids(c.id);
    v1beta1::ContainerAllocateResponse r;
    bool stale = false;
    grpc::Status s;
    {
      NodesChanged changed(c.changed, c.replaced);
      s = plugin::allocateContainer(with(c.resource, c.strategy), devices, "", req, &r, stale);
    }
    if (s.ok()) {
      EXPECT_EQ(answer(r), c.expected);
      EXPECT_FALSE(stale);
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(s.error_message().substr(0, c.expected.size()), c.expected);
      EXPECT_TRUE(stale);
    }
    EXPECT_EQ(s.ok(), c.expected.find("Allocate: ") != 0) << s.error_message();
  }
}

}  // namespace
