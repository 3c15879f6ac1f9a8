// The DRA driver's command line: defaults, the node name from NODE_NAME, and each refusal naming
// its option.
#include "dra/options.hpp"

#include <gtest/gtest.h>

namespace {

// The second argument stands for NODE_NAME's value. With no arguments, the node name comes only
// from it.
TEST(DraOptions, DefaultsAndDerivedPaths) {
  jcr::Result<dra::Options> o = dra::parseOptions({}, "node-a");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->driverName, "jentor.com");
  EXPECT_EQ(o->nodeName, "node-a");
  EXPECT_EQ(o->kubeconfig, "");
  EXPECT_EQ(o->granularity, dra::Granularity::card);
  // Both durations count milliseconds: 2000 for the interval, 10000 for the library timeout.
  EXPECT_EQ(o->interval.count(), 2000);
  EXPECT_EQ(o->libraryTimeout.count(), 10000);
  // The socket paths are derived from the directories and the driver name:
  // <plugins-dir>/<name>/dra.sock and <registry-dir>/<name>-reg.sock.
  EXPECT_EQ(o->serviceSocket(), "/var/lib/kubelet/plugins/jentor.com/dra.sock");
  EXPECT_EQ(o->registrationSocket(), "/var/lib/kubelet/plugins_registry/jentor.com-reg.sock");
  EXPECT_EQ(o->cdiDir, "/var/run/cdi");
  EXPECT_EQ(o->cdiKind(), "k8s.jentor.com/claim");
}

TEST(DraOptions, EveryOptionTakesItsValueAndTheFlagBeatsNodeName) {
  jcr::Result<dra::Options> o =
      dra::parseOptions({"--driver-name", "dra.example.org", "--node-name", "n2", "--kubeconfig",
                         "/k", "--registry-dir", "/r", "--plugins-dir", "/p", "--cdi-dir", "/c",
                         "--granularity", "die", "--interval", "50", "--library-timeout", "200"},
                        "from-env");
  ASSERT_TRUE(o.ok()) << o.error().message();
  // "n2" from --node-name wins over the "from-env" value.
  EXPECT_EQ(o->nodeName, "n2");
  EXPECT_EQ(o->kubeconfig, "/k");
  // With --plugins-dir /p and --driver-name dra.example.org, the service socket becomes
  // /p/dra.example.org/dra.sock.
  EXPECT_EQ(o->serviceSocket(), "/p/dra.example.org/dra.sock");
  EXPECT_EQ(o->registrationSocket(), "/r/dra.example.org-reg.sock");
  EXPECT_EQ(o->cdiDir, "/c");
  EXPECT_EQ(o->granularity, dra::Granularity::die);
  EXPECT_EQ(o->interval.count(), 50);
  EXPECT_EQ(o->libraryTimeout.count(), 200);
}

TEST(DraOptions, HelpAndVersionNeedNoNodeName) {
  // help and version parse even without any node name.
  EXPECT_TRUE(dra::parseOptions({"--help"}, std::nullopt)->help);
  EXPECT_TRUE(dra::parseOptions({"--version"}, std::nullopt)->version);
}

TEST(DraBadOptions, EachRefusalNamesTheOption) {
  // A 101-character directory makes each socket path 121 characters (101 plus 20 for "/<default
  // name>-reg.sock" or "/<default name>/dra.sock"). That is longer than a Unix socket address
  // holds, so both directory options must be refused.
  const std::string longDir = "/" + std::string(100, 'd');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string error;  // the start of the message
  } cases[] = {
      {{}, std::nullopt, "option --node-name is required"},
      {{}, "", "option --node-name is required"},
      {{"--node-name", "Node_A"}, std::nullopt, "option --node-name: \"Node_A\" is not"},
      {{"--driver-name", "Jentor.com"}, "n", "option --driver-name: \"Jentor.com\" is not"},
      {{"--driver-name", std::string(64, 'a')}, "n", "option --driver-name:"},
      {{"--granularity", "both"}, "n", "option --granularity: \"both\" is not one of card, die"},
      {{"--interval", "5"}, "n", "option --interval: \"5\" is not a number of milliseconds"},
      {{"--library-timeout", "x"}, "n", "option --library-timeout: \"x\" is not a number"},
      {{"--cdi-dir", "cdi"}, "n", "option --cdi-dir needs an absolute path"},
      {{"--registry-dir", longDir}, "n", "option --registry-dir: the socket " + longDir},
      {{"--plugins-dir", longDir}, "n", "option --plugins-dir: the socket " + longDir},
      {{"--cdi-dir"}, "n", "option --cdi-dir needs a value"},
      {{"--socket-dir", "/x"}, "n", "unknown option \"--socket-dir\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case carries its own env value. std::nullopt and "" must both leave the node name
    // missing.
    jcr::Result<dra::Options> o = dra::parseOptions(c.args, c.env);
    // ASSERT stops the loop at the first argument list that parses, so its message is never read
    // from a successful result.
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error().message().starts_with(c.error)) << o.error().message();
  }
}

}  // namespace
