// NodePrepareResources and NodeUnprepareResources on a simulated host, driven by the stand-in
// kubelet (tests/support/dra_kubelet.hpp) over the driver's own sockets, in both gRPC versions:
// each claim's CDI device holds what a real create adds for the same card or die; conflicts,
// failures, idempotence and a restart with the checkpoint.
//
// The cases need the fake host's /dev: they run when the binary is started inside it
// (tests/host/cdi_fake_host.sh) and are skipped otherwise.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "core/host/session.hpp"
#include "dra/names.hpp"
#include "dra/prepare.hpp"
#include "dra/registration.hpp"
#include "tests/support/create_adds.hpp"
#include "tests/support/dra_kubelet.hpp"
#include "tests/support/plugin_inventories.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path inventoryFile;  // what every library session of this process reads (set in main)

bool onFakeHost() {
  return getenv("JCR_FAKE_HOST") != nullptr && access("/dev/jttools", F_OK) == 0;
}

std::string hostFile(const char* name) {
  return createadds::slurp(std::string(JCR_SOURCE_DIR) + "/tests/data/hosts/" + name);
}

// The API server's claims, as the test (playing the scheduler) allocated them. The driver reads
// them on gRPC's threads, the test writes them on its own: every access holds the lock.
class TableClaims final : public dra::ClaimSource {
 public:
  jcr::Result<dra::Claim> get(const std::string& ns, const std::string& name) override {
    std::lock_guard lock(m_);
    ++gets_;
    auto it = claims_.find(ns + "/" + name);
    if (it == claims_.end()) return jcr::Error::text("resourceclaims \"" + name + "\" not found");
    return it->second;
  }
  void put(const std::string& name, dra::Claim claim) {
    std::lock_guard lock(m_);
    claims_.insert_or_assign("ns/" + name, std::move(claim));
  }
  void allocate(const std::string& name, const std::string& uid,
                std::vector<dra::AllocationResult> results) {
    put(name, dra::Claim{uid, true, std::move(results)});
  }
  void clear() {
    std::lock_guard lock(m_);
    claims_.clear();
  }
  int gets() {
    std::lock_guard lock(m_);
    return gets_;
  }

 private:
  std::mutex m_;
  std::map<std::string, dra::Claim> claims_;
  int gets_ = 0;
};

dra::AllocationResult ours(const std::string& device, const std::string& request = "req") {
  return {request, "jentor.com", "node-a", device, false};
}

class Driver {
 public:
  Driver() {
    char tmpl[] = "/tmp/jcr-dra-XXXXXX";
    dir = mkdtemp(tmpl);
    options.nodeName = "node-a";
    options.pluginsDir = (dir / "plugins").string();
    options.registryDir = (dir / "registry").string();
    options.cdiDir = (dir / "cdi").string();
    fs::create_directories(options.registryDir);
  }
  ~Driver() {
    stop();
    fs::remove_all(dir);
  }
  // The driver as main starts it: the checkpoint read, the DRA service, then registration.
  void start() {
    preparer = std::make_unique<dra::Preparer>(options, claims,
                                               [] { return jcr::session::hostDevices(); });
    ASSERT_TRUE(preparer->load().ok());
    jcr::Result<std::unique_ptr<dra::Servers>> s = dra::Servers::start(options, *preparer);
    ASSERT_TRUE(s.ok()) << s.error().message();
    servers = std::move(*s);
  }
  void stop() {
    servers.reset();
    preparer.reset();
  }
  json spec(const std::string& uid) {
    return json::parse(createadds::slurp(dra::claimSpecPath(options, uid)));
  }

  fs::path dir;
  dra::Options options;
  TableClaims claims;
  std::unique_ptr<dra::Preparer> preparer;
  std::unique_ptr<dra::Servers> servers;
};

void useInventory(const std::string& text) {
  std::ofstream(inventoryFile) << text;
}

// The host's named devices, from one library session.
std::map<std::string, dra::NamedDevice> hostNames() {
  jcr::Result<jcr::HostDevices> host = jcr::session::hostDevices();
  EXPECT_TRUE(host.ok() && host->devices.ok());
  return dra::namedDevices(*host->devices);
}

struct Family {
  const char* name;
  std::string inventory;
};
void PrintTo(const Family& f, std::ostream* os) {
  *os << f.name;
}

class DraClaimSpecOnHost : public ::testing::TestWithParam<Family> {};

// Every card, then every die, of the host in one claim: each CDI device, as the engine applies it,
// is exactly what the shim's create adds for JENTOR_VISIBLE_DEVICES=<its stable ID>. (No gRPC
// here: the creates run in forked children of a process without threads.)
TEST_P(DraClaimSpecOnHost, EachDeviceGivesWhatACreateAddsForItsStableId) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/host/cdi_fake_host.sh)";
  useInventory(GetParam().inventory);
  Driver d;
  d.preparer = std::make_unique<dra::Preparer>(d.options, d.claims,
                                               [] { return jcr::session::hostDevices(); });
  ASSERT_TRUE(d.preparer->load().ok());
  std::map<std::string, dra::NamedDevice> named = hostNames();
  ASSERT_FALSE(named.empty());
  fs::create_directory(d.dir / "bundle");
  for (bool dies : {false, true}) {
    std::vector<dra::AllocationResult> results;
    for (const auto& [name, dev] : named)
      if (dev.die == dies) results.push_back(ours(name));
    std::string uid =
        dies ? "1e0b4c1e-0000-4000-8000-00000000000d" : "0c0b4c1e-0000-4000-8000-00000000000c";
    d.claims.allocate("all", uid, results);
    std::map<std::string, dra::PrepareAnswer> a = d.preparer->prepare({{"ns", uid, "all"}});
    ASSERT_EQ(a[uid].error, "");
    ASSERT_EQ(a[uid].devices.size(), results.size());
    json spec = d.spec(uid);
    EXPECT_EQ(spec["cdiVersion"], "0.5.0");
    EXPECT_EQ(spec["kind"], "k8s.jentor.com/claim");
    ASSERT_EQ(spec["devices"].size(), results.size());
    for (const json& dev : spec["devices"]) {
      std::string name = dev["name"];
      SCOPED_TRACE(name);
      ASSERT_TRUE(name.starts_with(uid + "-"));
      const dra::NamedDevice& host = named.at(name.substr(uid.size() + 1));
      std::optional<json> created = createadds::createAdds(d.dir / "bundle", host.stableId);
      ASSERT_TRUE(created) << "the create fails for " << host.stableId;
      EXPECT_EQ(createadds::sorted(createadds::engineGives(spec, dev)),
                createadds::sorted(*created));
    }
    EXPECT_EQ(d.preparer->unprepare({{"ns", uid, "all"}})[uid], "");
    EXPECT_FALSE(fs::exists(dra::claimSpecPath(d.options, uid)));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, DraClaimSpecOnHost,
                         ::testing::Values(Family{"JX300", plugintest::kJX300},
                                           Family{"JT24", hostFile("two-jt24.toml")}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kUid = "0f3c1a2b-1111-4000-8000-000000000001";
constexpr const char* kCard0 = "card-0000-3b-00-0";

class DraService : public ::testing::TestWithParam<std::string> {};

// Registration as the kubelet runs it, then Prepare and Unprepare in the version of the parameter.
TEST_P(DraService, RegistersPreparesAndUnpreparesAsTheKubeletAsks) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/host/cdi_fake_host.sh)";
  useInventory(plugintest::kJX300);
  Driver d;
  d.start();
  drakubelet::Registration reg =
      drakubelet::registerPlugin(d.options.registrationSocket(), "jentor.com");
  ASSERT_EQ(reg.error, "");
  EXPECT_EQ(reg.info.endpoint(), d.options.serviceSocket());
  EXPECT_EQ(std::vector<std::string>(reg.info.supported_versions().begin(),
                                     reg.info.supported_versions().end()),
            (std::vector<std::string>{"v1.DRAPlugin", "v1beta1.DRAPlugin"}));
  EXPECT_EQ(reg.service, "v1.DRAPlugin");
  drakubelet::Client kubelet(reg.info.endpoint(), GetParam());

  drakubelet::Answer empty = kubelet.prepare({});
  EXPECT_EQ(empty.callError, "");
  EXPECT_TRUE(empty.claims.empty());

  // Two results for one device (a request and a subrequest of another): one device, both names.
  d.claims.allocate("c", kUid, {ours(kCard0, "gpu/big"), ours(kCard0, "extra")});
  drakubelet::Answer a = kubelet.prepare({{"ns", kUid, "c"}, {"ns", kUid, "c"}});
  ASSERT_EQ(a.callError, "");
  ASSERT_EQ(a.claims.size(), 1u);
  const drakubelet::Entry& e = a.claims[kUid];
  ASSERT_EQ(e.error, "");
  ASSERT_EQ(e.devices.size(), 1u);
  EXPECT_EQ(e.devices[0].requests, (std::vector<std::string>{"gpu", "extra"}));
  EXPECT_EQ(e.devices[0].pool, "node-a");
  EXPECT_EQ(e.devices[0].device, kCard0);
  EXPECT_EQ(e.devices[0].cdiIds,
            (std::vector<std::string>{"k8s.jentor.com/claim=" + std::string(kUid) + "-" + kCard0}));
  EXPECT_TRUE(fs::exists(d.dir / "cdi" / ("k8s.jentor.com-claim_" + std::string(kUid) + ".json")));

  // Idempotent: the same answer again, without reading the claim again.
  int gets = d.claims.gets();
  drakubelet::Answer again = kubelet.prepare({{"ns", kUid, "c"}});
  ASSERT_EQ(again.claims[kUid].error, "");
  EXPECT_EQ(again.claims[kUid].devices[0].cdiIds, e.devices[0].cdiIds);
  EXPECT_EQ(d.claims.gets(), gets);

  drakubelet::Answer un = kubelet.unprepare({{"ns", kUid, "c"}, {"ns", "never-prepared", "x"}});
  ASSERT_EQ(un.callError, "");
  EXPECT_EQ(un.claims[kUid].error, "");
  EXPECT_EQ(un.claims["never-prepared"].error, "");
  EXPECT_FALSE(fs::exists(dra::claimSpecPath(d.options, kUid)));
  EXPECT_TRUE(d.preparer->prepared().empty());
  EXPECT_EQ(kubelet.unprepare({{"ns", kUid, "c"}}).claims[kUid].error, "") << "again: no error";
}

INSTANTIATE_TEST_SUITE_P(Versions, DraService,
                         ::testing::Values("v1.DRAPlugin", "v1beta1.DRAPlugin"),
                         [](const auto& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// One call with many claims: each failure stays in its claim's entry and names what to check.
TEST(DraServiceEntries, ConflictsAndFailuresStayInTheirOwnEntry) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/host/cdi_fake_host.sh)";
  useInventory(plugintest::kJX300);
  Driver d;
  d.start();
  drakubelet::Client kubelet(d.options.serviceSocket(), "v1.DRAPlugin");
  d.claims.allocate("first", kUid, {ours(kCard0)});
  ASSERT_EQ(kubelet.prepare({{"ns", kUid, "first"}}).claims[kUid].error, "");

  struct Case {
    const char* name;
    std::string uid;
    std::vector<dra::AllocationResult> results;
    const char* error;  // a part of the entry's error; empty: prepared
  } cases[] = {
      {"same-card",
       "u-same",
       {ours(kCard0)},
       "device card-0000-3b-00-0 is already prepared for ResourceClaim ns/first (UID "
       "0f3c1a2b-1111-4000-8000-000000000001)"},
      {"its-die",
       "u-die",
       {ours("card-0000-3b-00-0-die-1")},
       "device card-0000-3b-00-0-die-1 is already prepared for ResourceClaim ns/first"},
      {"other-card",
       "u-other",
       {ours("card-0000-af-00-0-die-0"), ours("card-0000-af-00-0-die-1")},
       ""},
      {"unknown-device",
       "u-unknown",
       {ours("card-0000-99-00-0")},
       "device card-0000-99-00-0 (request req) is not on this node now"},
      {"other-pool",
       "u-pool",
       {{"req", "jentor.com", "node-b", kCard0, false}},
       "is in pool node-b, not in this node's pool node-a"},
      {"other-driver", "u-driver", {{"req", "gpu.example.com", "node-a", "gpu-0", false}}, ""},
  };
  std::vector<drakubelet::ClaimRef> refs;
  for (const Case& c : cases) {
    d.claims.allocate(c.name, c.uid, c.results);
    refs.push_back({"ns", c.uid, c.name});
  }
  d.claims.put("replaced", dra::Claim{"new-uid", true, {ours(kCard0)}});
  d.claims.put("pending", dra::Claim{"u-pending", false, {}});
  refs.push_back({"ns", "old-uid", "replaced"});
  refs.push_back({"ns", "u-pending", "pending"});
  refs.push_back({"ns", "u-gone", "gone"});
  drakubelet::Answer a = kubelet.prepare(refs);
  ASSERT_EQ(a.callError, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drakubelet::Entry& e = a.claims[c.uid];
    if (*c.error == 0)
      EXPECT_EQ(e.error, "");
    else
      EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
  }
  EXPECT_EQ(a.claims["u-other"].devices.size(), 2u) << "two dies of one card go together";
  EXPECT_TRUE(a.claims["u-driver"].devices.empty());
  EXPECT_NE(a.claims["old-uid"].error.find("has UID new-uid, not old-uid"), std::string::npos);
  EXPECT_NE(a.claims["u-pending"].error.find("is not allocated"), std::string::npos);
  EXPECT_NE(a.claims["u-gone"].error.find("read ResourceClaim ns/gone: resourceclaims \"gone\" "
                                          "not found"),
            std::string::npos);
  // The refused claims left no CDI spec behind.
  for (const char* uid : {"u-same", "u-die", "u-unknown", "u-pool", "old-uid"})
    EXPECT_FALSE(fs::exists(dra::claimSpecPath(d.options, uid))) << uid;
}

// A restarted driver knows what it prepared: conflicts still hold, a repeated Prepare answers the
// same without the API server, and Unprepare removes the CDI spec.
TEST(DraServiceRestart, TheCheckpointKeepsPreparedClaims) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/host/cdi_fake_host.sh)";
  useInventory(plugintest::kJX300);
  Driver d;
  d.start();
  d.claims.allocate("first", kUid, {ours("card-0000-af-00-0-die-1")});
  drakubelet::Answer before = drakubelet::Client(d.options.serviceSocket(), "v1.DRAPlugin")
                                  .prepare({{"ns", kUid, "first"}});
  ASSERT_EQ(before.claims[kUid].error, "");
  d.stop();
  EXPECT_FALSE(fs::exists(d.options.serviceSocket()));
  EXPECT_FALSE(fs::exists(d.options.registrationSocket()));

  d.claims.clear();  // the API server no longer has the claim
  d.start();
  drakubelet::Client kubelet(d.options.serviceSocket(), "v1beta1.DRAPlugin");
  drakubelet::Answer after = kubelet.prepare({{"ns", kUid, "first"}});
  ASSERT_EQ(after.claims[kUid].error, "");
  EXPECT_EQ(after.claims[kUid].devices[0].cdiIds, before.claims[kUid].devices[0].cdiIds);
  d.claims.allocate("second", "u-second", {ours("card-0000-af-00-0")});
  EXPECT_NE(kubelet.prepare({{"ns", "u-second", "second"}})
                .claims["u-second"]
                .error.find("already prepared for ResourceClaim ns/first"),
            std::string::npos);
  EXPECT_EQ(kubelet.unprepare({{"ns", kUid, "first"}}).claims[kUid].error, "");
  EXPECT_FALSE(fs::exists(dra::claimSpecPath(d.options, kUid)));
  EXPECT_EQ(kubelet.prepare({{"ns", "u-second", "second"}}).claims["u-second"].error, "")
      << "the card is free once the first claim is unprepared";
}

// Calls are serialised: of claims for one card sent at once over both versions, exactly one gets
// it, and every other's error names that one.
TEST(DraServiceConcurrency, OneOfManyClaimsForOneCardGetsIt) {
  if (!onFakeHost()) GTEST_SKIP() << "needs the fake host's /dev (tests/host/cdi_fake_host.sh)";
  useInventory(plugintest::kJX300);
  Driver d;
  constexpr int kClaims = 8;
  for (int i = 0; i < kClaims; ++i)
    d.claims.allocate("c" + std::to_string(i), "u" + std::to_string(i), {ours(kCard0)});
  d.start();
  std::vector<drakubelet::Answer> answers(kClaims);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaims; ++i)
    threads.emplace_back([&, i] {
      drakubelet::Client kubelet(d.options.serviceSocket(),
                                 i % 2 ? "v1.DRAPlugin" : "v1beta1.DRAPlugin");
      answers[i] = kubelet.prepare({{"ns", "u" + std::to_string(i), "c" + std::to_string(i)}});
    });
  for (std::thread& t : threads) t.join();
  std::vector<int> winners;
  for (int i = 0; i < kClaims; ++i)
    if (answers[i].claims["u" + std::to_string(i)].error.empty()) winners.push_back(i);
  ASSERT_EQ(winners.size(), 1u);
  std::string winner = "ResourceClaim ns/c" + std::to_string(winners[0]);
  for (int i = 0; i < kClaims; ++i) {
    if (i == winners[0]) continue;
    const std::string& error = answers[i].claims["u" + std::to_string(i)].error;
    EXPECT_NE(error.find(winner), std::string::npos) << error;
  }
  ASSERT_EQ(d.preparer->prepared().size(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
  jcr::session::runServerIfAsked();
  ::testing::InitGoogleTest(&argc, argv);
  // Library sessions come from a server forked now, while this process has one thread; it and
  // its sessions read the inventory at this path, which each case fills.
  char tmpl[] = "/tmp/jcr-dra-inv-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  inventoryFile = dir / "inventory.toml";
  std::ofstream(inventoryFile) << plugintest::kJX300;
  setenv("JTML_SIM_INVENTORY", inventoryFile.c_str(), 1);
  if (!jcr::session::startServer()) return 1;
  int rc = RUN_ALL_TESTS();
  fs::remove_all(dir);
  return rc;
}
