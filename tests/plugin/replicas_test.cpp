// Shared devices (--replicas): replica IDs, Allocate mapping replicas back to their devices, the
// list the kubelet sees, the preferred choice that spreads replicas, and the plugin on simulated
// hosts of both families through the stand-in kubelet.
#include <gtest/gtest.h>

#include "plugin/allocate.hpp"
#include "plugin/replicas.hpp"
#include "plugin/server.hpp"
#include "tests/support/plugin_inventories.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

using plugin::Options;
using plugin::PluginDevice;
using namespace fakekubelet;

// Cards a and b (NUMA node 0) and c, which is Unhealthy. No node marks: Allocate's second look at
// the nodes has nothing to look at, so these tests need no /dev.
std::vector<PluginDevice> cards() {
  // Each card's id, answer and card fields all hold the same letter. In Allocate's messages c is
  // the device that fails the health check.
  std::vector<PluginDevice> list;
  for (const char* id : {"a", "b", "c"}) {
    PluginDevice d;
    d.id = d.answer = d.card = id;
    // Position is taken from the list size before push_back, so a=0, b=1 and c=2. Allocate's
    // Unhealthy message quotes c as "position 2".
    d.position = std::to_string(list.size());
    // c keeps numa unset, so listResponse gives c's replicas no topology, which shows as no
    // "@numa0" in the list test.
    if (d.id != "c") d.numa = 0;
    d.healthy = d.id != "c";
    if (!d.healthy) d.problem = "/dev/jtacc2: No such file or directory";
    list.push_back(d);
  }
  return list;
}

// renameShared is always on here, and the resource stays at the default card. That is why every
// error expected below names "jentor.com/card.shared".
Options shared(int replicas, bool failGreaterThanOne = false) {
  Options o;
  o.replicas = replicas;
  o.renameShared = true;
  o.failRequestsGreaterThanOne = failGreaterThanOne;
  return o;
}

// With 3 replicas the index after the last "::" must be a plain decimal from 0 to 2. It must have
// no leading zero, sign or trailing characters, and must not overflow. An empty device part or an
// empty index is refused.
TEST(PluginReplicaIds, NameTheirDeviceOnlyWithAnIndexBelowTheReplicas) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a::0", "a"},
      {"0000:3b:00.0-die1::2", "0000:3b:00.0-die1"},
      {"a::1::0", "a::1"},  // the last "::" separates; no device is named "a::1"
      {"a::3", std::nullopt},
      {"a", std::nullopt},
      {"a::", std::nullopt},
      {"::0", std::nullopt},
      {"a::01", std::nullopt},
      {"a::-1", std::nullopt},
      {"a::+1", std::nullopt},
      {"a::1x", std::nullopt},
      {"a::99999999999999999999", std::nullopt}};
  // replicaId joins the device ID and the index with "::", the inverse of deviceOfReplica for
  // valid indexes.
  for (const auto& [id, device] : cases) EXPECT_EQ(plugin::deviceOfReplica(id, 3), device) << id;
  EXPECT_EQ(plugin::replicaId("card7-die0", 1), "card7-die0::1");
}

// libraryProblem left empty means the library answers. A non-empty value is passed to
// allocateContainer as the library's failure text.
struct AllocateCase {
  const char* name;
  Options options;
  std::vector<std::string> ids;
  std::string expected;  // the answer, or "<gRPC code>: <message>"
  std::string libraryProblem = "";
};
void PrintTo(const AllocateCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginReplicasAllocate : public ::testing::TestWithParam<AllocateCase> {};

// Calls allocateContainer directly with cards(). The status is flattened as "code: message",
// followed by each env as key=value and each mount as "host>container ".
TEST_P(PluginReplicasAllocate, MapsReplicasToTheirDevices) {
  const AllocateCase& c = GetParam();
  v1beta1::ContainerAllocateRequest req;
  for (const std::string& id : c.ids) req.add_devices_ids(id);
  v1beta1::ContainerAllocateResponse resp;
  // Every case expects this out flag to stay false.
  bool stale = false;
  grpc::Status s =
      plugin::allocateContainer(c.options, cards(), c.libraryProblem, req, &resp, stale);
  std::string got;
  if (!s.ok()) got = std::to_string(s.error_code()) + ": " + s.error_message();
  for (const auto& [k, v] : resp.envs()) got += k + "=" + v;
  for (const auto& m : resp.mounts()) got += m.host_path() + ">" + m.container_path() + " ";
  EXPECT_EQ(got, c.expected);
  EXPECT_FALSE(stale);
}

// Switches the strategy to volume mounts and keeps the replica settings of the given Options.
Options mounts(Options o) {
  o.strategy = plugin::Strategy::volumeMounts;
  return o;
}

// The codes are gRPC's: 3 is INVALID_ARGUMENT, 5 NOT_FOUND, 9 FAILED_PRECONDITION and 14
// UNAVAILABLE. An unknown device is named by its device part ("z"), not by the replica ID. With a
// library problem, the same "z::0" gives 14 instead of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginReplicasAllocate,
    ::testing::Values(
        // Two replicas of one device: the device once; the container counted two, gets one.
        AllocateCase{
            "two_replicas_of_one_device", shared(2), {"a::1", "a::0"}, "JENTOR_VISIBLE_DEVICES=a"},
        AllocateCase{
            "replicas_of_two_devices", shared(4), {"b::3", "a::0"}, "JENTOR_VISIBLE_DEVICES=a,b"},
        // Hardened settings: the mount names the device, as without replicas.
        AllocateCase{"volume_mounts_name_the_device",
                     mounts(shared(2)),
                     {"a::0", "a::1"},
                     "/dev/null>/var/run/jentor-container-devices/a "},
        AllocateCase{"one_replica_with_fail_requests_greater_than_one",
                     shared(2, true),
                     {"b::1"},
                     "JENTOR_VISIBLE_DEVICES=b"},
        AllocateCase{"two_replicas_with_fail_requests_greater_than_one",
                     shared(2, true),
                     {"a::0", "b::0"},
                     "3: Allocate: the container asks for 2 replicas (a::0, b::0), and with "
                     "--fail-requests-greater-than-one a container gets one: ask for 1 "
                     "jentor.com/card.shared (replicas share one device, they add no capacity)"},
        AllocateCase{"index_past_the_replicas",
                     shared(2),
                     {"a::0", "a::2"},
                     "5: Allocate: device ID \"a::2\" is no replica ID of jentor.com/card.shared "
                     "(<device ID>::0 to ::1; an ID of another node, or --replicas changed since "
                     "it was allocated)"},
        AllocateCase{"device_id_without_replica",
                     shared(2),
                     {"a"},
                     "5: Allocate: device ID \"a\" is no replica ID of jentor.com/card.shared "
                     "(<device ID>::0 to ::1; an ID of another node, or --replicas changed since "
                     "it was allocated)"},
        AllocateCase{"replica_of_an_unknown_device",
                     shared(2),
                     {"z::0"},
                     "5: Allocate: device ID \"z\" is no jentor.com/card.shared device of this "
                     "node now (removed card, or an ID of another node)"},
        // Health follows the device to every replica.
        AllocateCase{"replica_of_an_unhealthy_device",
                     shared(2),
                     {"c::1"},
                     "9: Allocate: device c (position 2) is Unhealthy: /dev/jtacc2: No such file "
                     "or directory"},
        // A failing library may not have listed the device yet.
        AllocateCase{"library_fails",
                     shared(2),
                     {"z::0"},
                     "14: Allocate: device ID \"z\" cannot be looked up: the management library "
                     "fails (library session: timed out); retry once it answers again",
                     "library session: timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// With 3 replicas each device becomes three IDs, kept in device order, and each replica carries
// its device's health and topology. With default Options the IDs are the plain device IDs.
TEST(PluginReplicasList, AdvertisesEveryReplicaWithItsDevicesHealthAndNumaNode) {
  v1beta1::ListAndWatchResponse l = plugin::listResponse(shared(3), cards());
  std::string got;
  for (const v1beta1::Device& d : l.devices())
    got += d.id() + "=" + d.health() + (d.has_topology() ? "@numa0 " : " ");
  EXPECT_EQ(got,
            "a::0=Healthy@numa0 a::1=Healthy@numa0 a::2=Healthy@numa0 b::0=Healthy@numa0 "
            "b::1=Healthy@numa0 b::2=Healthy@numa0 c::0=Unhealthy c::1=Unhealthy c::2=Unhealthy ");
  EXPECT_EQ(health(plugin::listResponse(Options{}, cards())), "a=Healthy b=Healthy c=Unhealthy");
}

struct PreferredCase {
  const char* name;
  std::vector<std::string> available;
  std::vector<std::string> mustInclude;
  size_t size;
  std::vector<std::string> expected;
};
void PrintTo(const PreferredCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginReplicasPreferred : public ::testing::TestWithParam<PreferredCase> {};

// Calls preferredReplicas with 3 replicas per device against cards(). Unhealthy c is still a
// candidate, as the first case shows.
TEST_P(PluginReplicasPreferred, SpreadsOverDevices) {
  const PreferredCase& c = GetParam();
  EXPECT_EQ(plugin::preferredReplicas(cards(), 3, c.available, c.mustInclude, c.size), c.expected);
}

// Every replica of the three cards when each has 3 replicas, in device order.
const std::vector<std::string> kAll = {"a::0", "a::1", "a::2", "b::0", "b::1",
                                       "b::2", "c::0", "c::1", "c::2"};

// Worked example for least_shared_first: a has 1 of its 3 replicas free (2 in use), b has 3 free
// and c has 2. So b comes first, then c, with 1 in use, ahead of a. Unknown devices and IDs that
// are no replica ID come last, in their available order.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginReplicasPreferred,
    ::testing::Values(
        PreferredCase{"one_replica_of_each_device", kAll, {}, 3, {"a::0", "b::0", "c::0"}},
        PreferredCase{
            "then_round_again", {"a::0", "a::1", "b::0", "b::1"}, {}, 3, {"a::0", "b::0", "a::1"}},
        // a and c have replicas in use elsewhere: b, the least shared, first.
        PreferredCase{"least_shared_first",
                      {"a::2", "b::0", "b::1", "b::2", "c::1", "c::2"},
                      {},
                      2,
                      {"b::0", "c::1"}},
        PreferredCase{"must_include_counts_for_its_device", kAll, {"a::2"}, 2, {"a::2", "b::0"}},
        PreferredCase{"unknown_last", {"x::0", "a", "b::1"}, {}, 3, {"b::1", "x::0", "a"}},
        PreferredCase{"fewer_available_than_asked", {"a::1"}, {}, 2, {"a::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// 2000 devices with 4 replicas each: 2000 replicas are one of each device; a caller that has gone
// stops the choice.
TEST(PluginReplicasPreferredLong, TakesEachDeviceOnceBeforeAnyTwiceAndStopsWhenCancelled) {
  // 2000 devices with 4 replicas each give 8000 available IDs, listed device by device.
  std::vector<PluginDevice> devices(2000);
  std::vector<std::string> available;
  for (size_t i = 0; i < devices.size(); ++i) {
    devices[i].id = "d" + std::to_string(i);
    for (int k = 0; k < 4; ++k) available.push_back(plugin::replicaId(devices[i].id, k));
  }
  std::optional<std::vector<std::string>> chosen =
      plugin::preferredReplicas(devices, 4, available, {}, 2001);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 2001u);
  std::set<std::string> seen;
  // The dereference requires each chosen ID to parse with 4 replicas. A set size of 2000 proves
  // the first 2000 picks are 2000 distinct devices.
  for (size_t i = 0; i < 2000; ++i) seen.insert(*plugin::deviceOfReplica((*chosen)[i], 4));
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(chosen->back(), "d0::1");
  // The callback returns true on its second call. asked ending at 2 shows the choice stops at the
  // first true and returns nullopt, not a partial list.
  int asked = 0;
  EXPECT_EQ(plugin::preferredReplicas(devices, 4, available, {}, 2001, [&] { return ++asked > 1; }),
            std::nullopt);
  EXPECT_EQ(asked, 2);
}

// The plugin on a simulated host, through the stand-in kubelet.
struct HostCase {
  const char* name;
  const std::string* inventory;
  const std::vector<std::string>* nodes;
  // Passed to the plugin at start. Only the second case leaves out --rename-shared, so its
  // resource keeps the plain name.
  std::vector<std::string> args;
  std::string resource;
  std::string list;       // the first list
  std::string node;       // a node taken away
  std::string unhealthy;  // the list without it
  std::string answer;     // the answer for the first device's two replicas
};
void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginReplicasOnHost : public ::testing::TestWithParam<HostCase> {};

// One flow on a simulated host: registration, the first list, a preferred choice, an Allocate of
// two replicas, then a node removed and the changed list.
TEST_P(PluginReplicasOnHost, RegisterListAllocateAndFollowTheDevicesHealth) {
  if (std::string why = Host::able(); !why.empty()) GTEST_SKIP() << why;
  const HostCase& c = GetParam();
  Host host(*c.inventory, *c.nodes);
  Kubelet kubelet(host.sockets);
  kubelet.start();
  host.start(c.args);
  ASSERT_TRUE(eventually([&] { return kubelet.requests().size() == 1; })) << host.log();
  EXPECT_EQ(kubelet.requests()[0].resource_name(), c.resource);
  // Connects to the endpoint the plugin registered instead of a fixed socket name, so both card
  // and die cases work.
  auto stub = host.client(kubelet.requests()[0].endpoint());
  Watch watch(*stub);
  v1beta1::ListAndWatchResponse first = watch.waitFor([](const auto&) { return true; });
  ASSERT_EQ(health(first), c.list);

  // The preferred choice of two replicas from everything: two devices.
  v1beta1::PreferredAllocationRequest preq;
  v1beta1::ContainerPreferredAllocationRequest* p = preq.add_container_requests();
  // Every listed replica is offered. With two replicas per device listed device by device, entries
  // 0 and 2 are the first replicas of the first two devices, which is the spread the check below
  // expects.
  for (const v1beta1::Device& d : first.devices()) p->add_available_deviceids(d.id());
  p->set_allocation_size(2);
  v1beta1::PreferredAllocationResponse presp;
  grpc::ClientContext pctx;
  ASSERT_TRUE(stub->GetPreferredAllocation(&pctx, preq, &presp).ok());
  ASSERT_EQ(presp.container_responses(0).deviceids_size(), 2);
  EXPECT_EQ(presp.container_responses(0).deviceids(0), first.devices(0).id());
  EXPECT_EQ(presp.container_responses(0).deviceids(1), first.devices(2).id());

  v1beta1::AllocateRequest req;
  v1beta1::ContainerAllocateRequest* one = req.add_container_requests();
  // Two replicas of the first device. The expected answer names that device once.
  one->add_devices_ids(first.devices(0).id());
  one->add_devices_ids(first.devices(1).id());
  v1beta1::AllocateResponse resp;
  grpc::ClientContext ctx;
  grpc::Status s = stub->Allocate(&ctx, req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << host.log();
  EXPECT_EQ(resp.container_responses(0).envs().at("JENTOR_VISIBLE_DEVICES"), c.answer);

  // Removing the device's node makes both of its replicas Unhealthy in the next list, while the
  // other devices' replicas stay Healthy.
  host.removeNode(c.node);
  EXPECT_EQ(health(watch.waitFor([&](const auto& l) { return health(l) != c.list; })), c.unhealthy)
      << host.log();
}

// The second case has no --rename-shared, so it registers "jentor.com/die" while its IDs still
// carry "::" replica indexes.
INSTANTIATE_TEST_SUITE_P(
    Families, PluginReplicasOnHost,
    ::testing::Values(
        HostCase{"jx300_cards_renamed",
                 &plugintest::kJX300,
                 &plugintest::kJX300Nodes,
                 {"--replicas", "2", "--rename-shared"},
                 "jentor.com/card.shared",
                 "0000:3b:00.0::0=Healthy 0000:3b:00.0::1=Healthy 0000:AF:00.0::0=Healthy "
                 "0000:AF:00.0::1=Healthy",
                 "jtacc3",
                 "0000:3b:00.0::0=Healthy 0000:3b:00.0::1=Healthy 0000:AF:00.0::0=Unhealthy "
                 "0000:AF:00.0::1=Unhealthy",
                 "0000:3b:00.0"},
        HostCase{"jt24_dies",
                 &plugintest::kJT24,
                 &plugintest::kJT24Nodes,
                 {"--resource", "die", "--replicas", "2"},
                 "jentor.com/die",
                 "card5-die0::0=Healthy card5-die0::1=Healthy card5-die1::0=Healthy "
                 "card5-die1::1=Healthy card2-die0::0=Healthy card2-die0::1=Healthy",
                 "jtpcie_ctl1",
                 "card5-die0::0=Healthy card5-die0::1=Healthy card5-die1::0=Unhealthy "
                 "card5-die1::1=Unhealthy card2-die0::0=Healthy card2-die0::1=Healthy",
                 "card5-die0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
