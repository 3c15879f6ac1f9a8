// The device plugin's command line: values, defaults and the errors that name the option.
#include <gtest/gtest.h>

#include "plugin/options.hpp"

namespace {

using plugin::Options;

// An empty argument list must parse and yield every default checked below. Without sharing, the
// advertised name is the resource name. Changing a default in parseOptions means changing the
// matching expectation here.
TEST(PluginOptions, DefaultsAndEveryOption) {
  jcr::Result<Options> none = plugin::parseOptions({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(plugin::resourceName(none->resource), "jentor.com/card");
  EXPECT_EQ(plugin::strategyName(none->strategy), "env");
  EXPECT_EQ(none->socketDir, "/var/lib/kubelet/device-plugins");
  EXPECT_EQ(none->interval.count(), 2000);
  EXPECT_EQ(none->replicas, 1);
  EXPECT_EQ(plugin::advertisedName(*none), "jentor.com/card");
  EXPECT_EQ(none->nfdFeaturesFile, "/etc/kubernetes/node-feature-discovery/features.d/jentor");
  // Both ways of an empty name turn the feature file off.
  for (const std::vector<std::string>& off :
       {std::vector<std::string>{"--nfd-features-file="}, {"--nfd-features-file", ""}}) {
    // Both spellings must be accepted with an empty result. For --nfd-features-file an empty value
    // is allowed, unlike --socket-dir= and --sysfs-root "", which the bad cases below refuse.
    jcr::Result<Options> o = plugin::parseOptions(off);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->nfdFeaturesFile, "");
  }

  // The "--name value" and "--name=value" forms are mixed in one call and set their fields the
  // same way. The interval is counted in milliseconds, so "150" gives a count of 150.
  jcr::Result<Options> all =
      plugin::parseOptions({"--resource", "die", "--strategy=device-specs", "--socket-dir", "/s",
                            "--sysfs-root=/y", "--cdi-spec", "/c.yaml", "--interval", "150"});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(plugin::resourceName(all->resource), "jentor.com/die");
  // socketName takes only the resource, so "die" gives "jentor-die.sock" whatever the other
  // options are.
  EXPECT_EQ(plugin::socketName(all->resource), "jentor-die.sock");
  EXPECT_EQ(plugin::strategyName(all->strategy), "device-specs");
  EXPECT_EQ(all->socketDir, "/s");
  EXPECT_EQ(all->sysfsRoot, "/y");
  EXPECT_EQ(all->cdiSpec, "/c.yaml");
  EXPECT_EQ(all->interval.count(), 150);

  // With replicas above one, --rename-shared appends ".shared" to the advertised name. The socket
  // name is unchanged because it comes from the resource alone.
  jcr::Result<Options> sharing = plugin::parseOptions(
      {"--resource=die", "--replicas", "4", "--rename-shared", "--fail-requests-greater-than-one"});
  ASSERT_TRUE(sharing.ok()) << sharing.error().message();
  EXPECT_EQ(sharing->replicas, 4);
  EXPECT_TRUE(sharing->failRequestsGreaterThanOne);
  EXPECT_EQ(plugin::advertisedName(*sharing), "jentor.com/die.shared");
  EXPECT_EQ(plugin::socketName(sharing->resource), "jentor-die.sock");
}

// "-h" sets only help and "--version" sets only version; each leaves the other flag false.
TEST(PluginOptions, HelpVersionAndTheLastOfARepeatedOption) {
  jcr::Result<Options> help = plugin::parseOptions({"-h"});
  ASSERT_TRUE(help.ok()) << help.error().message();
  EXPECT_TRUE(help->help);
  EXPECT_FALSE(help->version);
  jcr::Result<Options> version = plugin::parseOptions({"--version"});
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_TRUE(version->version);
  EXPECT_FALSE(version->help);
  jcr::Result<Options> mounts = plugin::parseOptions({"--strategy=volume-mounts"});
  ASSERT_TRUE(mounts.ok()) << mounts.error().message();
  EXPECT_EQ(mounts->strategy, plugin::Strategy::volumeMounts);
  EXPECT_EQ(plugin::strategyName(mounts->strategy), "volume-mounts");
  // The later "--interval=300" replaces the earlier "--interval 100". The option given between
  // them does not reset it.
  jcr::Result<Options> twice =
      plugin::parseOptions({"--interval", "100", "--strategy", "cdi", "--interval=300"});
  ASSERT_TRUE(twice.ok()) << twice.error().message();
  EXPECT_EQ(twice->interval.count(), 300);
  EXPECT_EQ(plugin::strategyName(twice->strategy), "cdi");
}

// One refused command line, with the exact error message parseOptions must return for it. The name
// is used both as the test name and for printing.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};
// Makes gtest print only the case name in failure output instead of a byte dump of the struct.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class PluginBadOptions : public ::testing::TestWithParam<BadCase> {};

// The whole message is compared, so any change to the wording of parseOptions' errors must be
// mirrored in the cases below.
TEST_P(PluginBadOptions, AreRefusedNamingTheOption) {
  jcr::Result<Options> r = plugin::parseOptions(GetParam().args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// The ranges come from the messages: --replicas accepts 1 to 64 and --interval accepts 10 to
// 600000. --rename-shared and --fail-requests-greater-than-one are refused unless replicas are 2
// or more, even when "--replicas 1" is given explicitly. A CDI spec name ending in .yml is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginBadOptions,
    ::testing::Values(
        BadCase{"unknown", {"--socket"}, "unknown option \"--socket\" (see --help)"},
        BadCase{"missing_value", {"--resource"}, "option --resource needs a value"},
        BadCase{"resource",
                {"--resource", "cards"},
                "option --resource: \"cards\" is not one of card, die"},
        BadCase{
            "strategy",
            {"--strategy=devices"},
            "option --strategy: \"devices\" is not one of env, cdi, device-specs, volume-mounts"},
        // "--name=" with nothing after the "=" gives no value at all.
        BadCase{"empty_after_equals", {"--socket-dir="}, "option --socket-dir needs a value"},
        BadCase{"empty_dir", {"--sysfs-root", ""}, "option --sysfs-root needs a non-empty value"},
        BadCase{"cdi_spec_engines_never_read",
                {"--strategy", "cdi", "--cdi-spec", "/etc/cdi/jentor.yml"},
                "option --cdi-spec: CDI spec file /etc/cdi/jentor.yml: the name must end in .json "
                "or .yaml, the only files engines read from their CDI directories"},
        BadCase{"unknown_after_good",
                {"--resource", "die", "extra"},
                "unknown option \"extra\" (see --help)"},
        BadCase{"interval_words",
                {"--interval", "2s"},
                "option --interval: \"2s\" is not a number of milliseconds from 10 to 600000"},
        BadCase{"replicas_zero",
                {"--replicas", "0"},
                "option --replicas: \"0\" is not a whole number from 1 to 64"},
        BadCase{"replicas_too_many",
                {"--replicas=65"},
                "option --replicas: \"65\" is not a whole number from 1 to 64"},
        BadCase{"rename_shared_unshared",
                {"--rename-shared"},
                "option --rename-shared applies only to shared devices: give --replicas 2 or more"},
        BadCase{"fail_requests_unshared",
                {"--replicas", "1", "--fail-requests-greater-than-one"},
                "option --fail-requests-greater-than-one applies only to shared devices: give "
                "--replicas 2 or more"},
        BadCase{"interval_too_short",
                {"--interval", "9"},
                "option --interval: \"9\" is not a number of milliseconds from 10 to 600000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
