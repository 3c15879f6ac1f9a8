/*
 * Tests how a container spec gets device nodes. getValueByKey finds the visible-devices entry in
 * the spec's own environment. requestedDevices and privileged decide, under a RequestPolicy,
 * whether that entry or device-list mounts make the request. deviceFromPath and deviceNode turn a
 * host node into a spec device and its allow rule. addDevice ties these together: it calls an
 * injected path-selection callback and appends what it returns to the spec. The Nodes fixture
 * makes real nodes with mknod and is skipped without root, while LogCapture records logged lines
 * so tests can check their exact text and order.
 */
#include "core/devices/inject.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/logging.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using testlog::LogCapture;

TEST(GetValueByKey, EnvironmentEntries) {
  using V = std::vector<std::string>;
  // want is the returned value; an absent key and an empty value both give "", so these cases only
  // tell them apart through the log.
  struct Case {
    const char* name;
    std::vector<oci::Str> env;
    const char* want;
    int envErrors;  // "environment error" lines: one per entry without "=" before the match
  } cases[] = {
      {"empty list", {}, "", 0},
      {"absent", {"PATH=/bin", "A=1"}, "", 0},
      {"found", {"PATH=/bin", "JENTOR_VISIBLE_DEVICES=0,1"}, "0,1", 0},
      {"empty value", {"JENTOR_VISIBLE_DEVICES="}, "", 0},
      {"first wins though empty", {"JENTOR_VISIBLE_DEVICES=", "JENTOR_VISIBLE_DEVICES=all"}, "", 0},
      {"first of two", {"JENTOR_VISIBLE_DEVICES=1", "JENTOR_VISIBLE_DEVICES=2"}, "1", 0},
      {"further = stay in the value", {"JENTOR_VISIBLE_DEVICES=a=b="}, "a=b=", 0},
      {"blanks are a value", {"JENTOR_VISIBLE_DEVICES=  "}, "  ", 0},
      {"other case", {"jentor_visible_devices=0"}, "", 0},
      {"blank before =", {"JENTOR_VISIBLE_DEVICES =0"}, "", 0},
      {"prefix only", {"JENTOR_VISIBLE_DEVICES_X=0", "JENTOR_VISIBLE=1"}, "", 0},
      {"entry without = before is skipped", {"BROKEN", "JENTOR_VISIBLE_DEVICES=0"}, "0", 1},
      {"empty entry before is skipped", {"", "JENTOR_VISIBLE_DEVICES=0"}, "0", 1},
      {"each bad entry logged, search goes on",
       {"A", "B=1", "JENTOR_VISIBLE_DEVICES", "JENTOR_VISIBLE_DEVICES=1.1", "C"},
       "1.1",
       2},
      {"only bad entries", {"X", ""}, "", 2},
      {"entry without = after", {"JENTOR_VISIBLE_DEVICES=0", "BROKEN"}, "0", 0},
  };
  // The key must match the text before the first '=' exactly, in case and length, and the first
  // match wins even when its value is empty. In "each bad entry logged", "A" and the bare key lack
  // '=' and are logged, while "C" comes after the match and is not, which gives 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new LogCapture for each case keeps one case's lines out of the next; the expected log is
    // envErrors copies of the same line.
    LogCapture log;
    EXPECT_EQ(jcr::getValueByKey(c.env, jcr::kVisibleDevicesName), c.want);
    EXPECT_EQ(log.messages(), V(static_cast<size_t>(c.envErrors), "environment error"));
  }
}

// Errno errors render as lowercase hex of the number, so 13 gives 0xd. Text errors render in a
// struct-like form with the text quoted. Quote, backslash, newline, tab and control bytes are
// escaped, the invalid byte 0xff becomes a \x escape, and valid multi-byte UTF-8 passes through
// unchanged.
TEST(DebugRendering, Forms) {
  EXPECT_EQ(jcr::debugRendering(jcr::Error::fromErrno(2)), "0x2");
  EXPECT_EQ(jcr::debugRendering(jcr::Error::fromErrno(13)), "0xd");
  EXPECT_EQ(jcr::debugRendering(jcr::Error::text("not a device node")),
            "&jcr.textError{s:\"not a device node\"}");
  EXPECT_EQ(jcr::debugRendering(jcr::Error::text("q\"b\\n\n\t\x01\x7f\xff é")),
            "&jcr.textError{s:\"q\\\"b\\\\n\\n\\t\\x01\\x7f\\xff é\"}");
}

// A directory of device nodes, FIFOs and plain files. Device nodes need root.
class Nodes : public ::testing::Test {
 protected:
  // mknod's mode is reduced by the process umask, so the node is chmod'ed afterwards to the exact
  // bits; the 07777 mask keeps setuid, setgid and sticky bits and drops the S_IF type bits. An
  // empty string is returned when mknod fails, for example without root.
  std::string node(const char* name, mode_t mode, dev_t dev) {
    std::string p = dir_ + "/" + name;
    if (mknod(p.c_str(), mode, dev) != 0) return "";
    chmod(p.c_str(), mode & 07777);
    return p;
  }
  testfiles::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ exists before its path is read here.
  const std::string& dir_ = tmp_.path();
};

TEST_F(Nodes, DeviceFromPath) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  // Numbers 300 and 70000 lie above what fits in 8 and 16 bits, so any narrowing of major or minor
  // would show. Mode 04640 checks that setuid survives in fileMode.
  std::string chr = node("chr", S_IFCHR | 0666, makedev(120, 3));
  std::string big = node("big", S_IFCHR | 04640, makedev(300, 70000));
  std::string blk = node("blk", S_IFBLK | 0600, makedev(7, 1));
  std::string fifo = node("fifo", S_IFIFO | 0644, 0);
  // Only blk gets a non-root owner, so the uid and gid in the result must come from the node
  // itself.
  ASSERT_EQ(chown(blk.c_str(), 12, 34), 0);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(chr.c_str(), link.c_str()), 0);
  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";

  struct Want {
    std::string path;
    const char* type;
    int64_t major, minor;
    uint32_t mode, uid, gid;
  } wants[] = {
      {chr, "c", 120, 3, 0666, 0, 0},
      {big, "c", 300, 70000, 04640, 0, 0},
      {blk, "b", 7, 1, 0600, 12, 34},
      {fifo, "p", 0, 0, 0644, 0, 0},
  };
  // Type letters are c, b and p; a FIFO reports 0:0 as its numbers.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    jcr::Result<oci::LinuxDevice> d = jcr::deviceFromPath(w.path);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->path, w.path);
    EXPECT_EQ(d->type, w.type);
    EXPECT_EQ(d->major, w.major);
    EXPECT_EQ(d->minor, w.minor);
    EXPECT_EQ(d->fileMode, w.mode);
    EXPECT_EQ(d->uid, w.uid);
    EXPECT_EQ(d->gid, w.gid);
  }
  // The symlink points at a valid node yet is refused, so the path is examined without following
  // links. Plain files and directories fail the same way, with a text error rather than an errno.
  for (const std::string& p : {link, file, dir_}) {
    jcr::Result<oci::LinuxDevice> d = jcr::deviceFromPath(p);
    ASSERT_FALSE(d.ok()) << p;
    EXPECT_FALSE(d.error().isErrno());
    EXPECT_EQ(d.error().message(), "not a device node");
  }
  // A missing path is an errno error, unlike the type check, so callers can tell the two apart
  // with isErrno.
  jcr::Result<oci::LinuxDevice> missing = jcr::deviceFromPath(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().isErrno());
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

// The node and the allow rule the create adds for it come as one: the rule names the node's own
// type and numbers.
TEST_F(Nodes, DeviceNodeCarriesItsRule) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  // The FIFO is included, so the rule copies whatever type letter the device has, here p, rather
  // than only c or b.
  for (const std::string& p :
       {node("chr", S_IFCHR | 0660, makedev(120, 3)), node("blk", S_IFBLK | 0600, makedev(7, 1)),
        node("fifo", S_IFIFO | 0644, 0)}) {
    SCOPED_TRACE(p);
    jcr::Result<jcr::DeviceNode> n = jcr::deviceNode(p);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->device.path, p);
    EXPECT_TRUE(n->rule.allow);
    EXPECT_EQ(n->rule.type, n->device.type);
    EXPECT_EQ(n->rule.major, n->device.major);
    EXPECT_EQ(n->rule.minor, n->device.minor);
    EXPECT_EQ(n->rule.access, "rwm");
  }
  jcr::Result<jcr::DeviceNode> missing = jcr::deviceNode(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().isErrno()) << "deviceFromPath's error, unchanged";
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

// Only the process section is set. The linux section stays unset, which later tests use to see
// whether addDevice created it.
oci::Spec specWithEnv(std::vector<oci::Str> env) {
  oci::Spec s;
  s.process.emplace();
  s.process->env = std::move(env);
  return s;
}

// The trailing empty brace leaves the last LinuxDeviceCgroup member default-initialised. An empty
// type with unset major and minor is how these tests write a rule meant for every device.
oci::LinuxDeviceCgroup rule(bool allow, const char* type, std::optional<int64_t> major,
                            std::optional<int64_t> minor, const char* access) {
  return {allow, type, major, minor, access, {}};
}

// A container as engines write it: its environment; when privileged, CAP_SYS_ADMIN in the
// bounding set and a device rule that allows every device, else a deny-all rule; and read-only
// binds of /dev/null, the device plugin's mounts, on the given destinations.
oci::Spec container(std::vector<oci::Str> env, bool privileged,
                    const std::vector<std::string>& mounts = {}) {
  oci::Spec s = specWithEnv(std::move(env));
  s.process->capabilities.emplace();
  s.process->capabilities->bounding = {"CAP_CHOWN", "CAP_KILL"};
  // emplace returns the new linux section, so its resources section is created in the same step.
  s.linux.emplace().resources.emplace();
  if (privileged) {
    s.process->capabilities->bounding.push_back("CAP_SYS_ADMIN");
    s.linux->resources->devices = {rule(true, "", {}, {}, "rwm")};
  } else {
    s.linux->resources->devices = {rule(false, "", {}, {}, "rwm")};
  }
  // A /proc mount is present in every spec, so the request logic always sees mounts that are not
  // device-list mounts.
  s.mounts.push_back({"/proc", "proc", "proc", {}, {}, {}, {}});
  // Each destination becomes a read-only recursive bind of /dev/null, the shape requestedDevices
  // accepts as a request.
  for (const std::string& d : mounts)
    s.mounts.push_back({d, "bind", "/dev/null", {"rbind", "ro"}, {}, {}, {}});
  return s;
}

TEST(RequestedDevices, DecisionTable) {
  using Src = jcr::RequestSource;
  // By the case groups, the first policy field lets the environment entry count in unprivileged
  // containers and the second makes device-list mounts count. The default behaves like {true,
  // false}.
  const jcr::RequestPolicy defaults;
  const jcr::RequestPolicy noEnv{false, false};
  const jcr::RequestPolicy mounts{true, true};
  const jcr::RequestPolicy hardened{false, true};
  // The trailing slash matters. Only destinations exactly one name below this directory are
  // requests; "other destinations" shows the directory itself, a deeper path, another root and a
  // sibling with the same prefix all ignored.
  const std::string d = "/var/run/jentor-container-devices/";
  const std::vector<oci::Str> all = {"PATH=/bin", "JENTOR_VISIBLE_DEVICES=all"};
  struct Case {
    const char* name;
    jcr::RequestPolicy policy;
    std::vector<oci::Str> env;
    bool privileged;
    std::vector<std::string> mounts;
    Src source;
    const char* value;  // nullptr: the error "device not found"
  } cases[] = {
      // The defaults: the variable counts in every container, device-list mounts mean nothing.
      {"defaults, unprivileged, env", defaults, all, false, {}, Src::env, "all"},
      {"defaults, privileged, env", defaults, all, true, {}, Src::env, "all"},
      {"defaults, mounts are no request", defaults, {}, false, {d + "0.1"}, Src::none, ""},
      {"defaults, env beside mounts", defaults, all, false, {d + "0.1"}, Src::env, "all"},
      {"defaults, nothing", defaults, {}, false, {}, Src::none, ""},
      // accept_env_when_unprivileged = false
      {"no env, unprivileged", noEnv, all, false, {}, Src::envIgnored, "all"},
      {"no env, privileged", noEnv, all, true, {}, Src::env, "all"},
      {"no env, unprivileged, empty value",
       noEnv,
       {"JENTOR_VISIBLE_DEVICES="},
       false,
       {},
       Src::none,
       ""},
      {"no env, mounts still ignored", noEnv, {}, false, {d + "0.1"}, Src::none, ""},
      // accept_device_list_as_mounts = true
      {"mounts alone", mounts, {}, false, {d + "0.1"}, Src::mounts, "0.1"},
      {"mounts win over env", mounts, all, false, {d + "0.1"}, Src::mounts, "0.1"},
      {"mounts win over env, privileged too", mounts, all, true, {d + "1"}, Src::mounts, "1"},
      {"mounts in their order, each once",
       mounts,
       {},
       false,
       {d + "1.0", d + "0.1", d + "1.0"},
       Src::mounts,
       "1.0,0.1"},
      {"no mount: env as before", mounts, all, false, {}, Src::env, "all"},
      {"other destinations are no request",
       mounts,
       all,
       false,
       {"/var/run/jentor-container-devices", d, d + "0/x", "/run/jentor-container-devices/0",
        "/var/run/jentor-container-devices-0"},
       Src::env,
       "all"},
      {"an unknown identifier is passed on", mounts, {}, false, {d + "7"}, Src::mounts, "7"},
      {"the keyword is no identifier", mounts, {}, false, {d + "all"}, Src::none, nullptr},
      {"a comma is no identifier", mounts, {}, false, {d + "0", d + "0,1"}, Src::none, nullptr},
      {"blanks are no identifier", mounts, {}, false, {d + " 0"}, Src::none, nullptr},
      // Both hardened: only the mounts, or the variable of a privileged container.
      {"hardened, unprivileged, env only", hardened, all, false, {}, Src::envIgnored, "all"},
      {"hardened, privileged, env only", hardened, all, true, {}, Src::env, "all"},
      {"hardened, unprivileged, mounts and env",
       hardened,
       all,
       false,
       {d + "0.1"},
       Src::mounts,
       "0.1"},
      {"hardened, privileged, mounts and env",
       hardened,
       all,
       true,
       {d + "0.1"},
       Src::mounts,
       "0.1"},
      {"hardened, nothing", hardened, {}, true, {}, Src::none, ""},
  };
  // In the decisions, accepted mounts win over the environment even in privileged containers, and
  // mount identifiers keep mount order with repeats dropped, so 1.0, 0.1, 1.0 gives "1.0,0.1". An
  // unprivileged entry refused by policy reports envIgnored but still carries its value. An empty
  // value is no request at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jcr::Result<jcr::DeviceRequest> r =
        jcr::requestedDevices(container(c.env, c.privileged, c.mounts), c.policy);
    // A mount named "all", one holding a comma, or one with blanks fails the whole request with
    // "device not found", while an unknown plain identifier such as 7 is passed on.
    if (c.value == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "device not found");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->value, c.value);
  }
}

// Privileged is what engines make privileged: device rules that already let the container open
// every device. A capability alone opens no device.
TEST(RequestedDevices, PrivilegedMeansRulesThatAllowEveryDevice) {
  using R = std::vector<oci::LinuxDeviceCgroup>;
  // The cases show rules read in order with the later matching rule deciding. Allow-all after
  // deny-all is privileged, a narrower deny after it is not, and a later allow-all restores it. An
  // allow counts only when it covers every type (empty or "a"), every major and minor (unset or
  // -1), and all of r, w and m in any order.
  const oci::LinuxDeviceCgroup denyAll = rule(false, "", {}, {}, "rwm");
  const oci::LinuxDeviceCgroup allowAll = rule(true, "", {}, {}, "rwm");
  const struct {
    const char* name;
    R rules;
    bool privileged;
  } cases[] = {
      {"the engines' privileged rule", {allowAll}, true},
      {"after the default deny-all", {denyAll, allowAll}, true},
      {"written out: type a, -1:-1", {denyAll, rule(true, "a", -1, -1, "mrw")}, true},
      {"a deny rule after it", {allowAll, rule(false, "c", 1, 3, "rwm")}, false},
      {"allowed again after the deny", {allowAll, denyAll, allowAll}, true},
      {"the default deny-all", {denyAll}, false},
      {"every device but without mknod", {rule(true, "", {}, {}, "rw")}, false},
      {"every character device", {rule(true, "c", {}, {}, "rwm")}, false},
      {"every minor of one major", {rule(true, "a", 120, {}, "rwm")}, false},
      {"no rule", {}, false},
  };
  for (const auto& c : cases) {
    // The rules are replaced outright, so only c.rules decide; the bounding set from container()
    // never holds CAP_SYS_ADMIN here.
    oci::Spec spec = container({}, false);
    spec.linux->resources->devices = c.rules;
    EXPECT_EQ(jcr::privileged(spec), c.privileged) << c.name;
  }
  // CAP_SYS_ADMIN in both the bounding and effective sets is still not privileged while the
  // deny-all rule stays.
  oci::Spec sysAdmin = container({}, false);
  sysAdmin.process->capabilities->bounding.push_back("CAP_SYS_ADMIN");
  sysAdmin.process->capabilities->effective = {"CAP_SYS_ADMIN"};
  EXPECT_FALSE(jcr::privileged(sysAdmin)) << "CAP_SYS_ADMIN with the default deny-all";
  EXPECT_TRUE(jcr::privileged(container({}, true)));
  // A spec with no linux section, or with no process either, is not privileged.
  EXPECT_FALSE(jcr::privileged(specWithEnv({})));
  EXPECT_FALSE(jcr::privileged(oci::Spec{}));
}

// Only the device plugin's mounts request a device: binds of the host's /dev/null. Image volumes,
// directories (emptyDir, configMap, secret), tmpfs and other sources on the same destinations
// grant nothing, and each is named with why.
TEST(RequestedDevices, OnlyBindsOfDevNullRequest) {
  const jcr::RequestPolicy hardened{false, true};
  const std::string d = "/var/run/jentor-container-devices/";
  // why is a fragment that must appear in the note recorded for a refused mount.
  const struct {
    const char* name;
    oci::Mount mount;
    bool requests;
    const char* why;
  } cases[] = {
      {"the plugin's mount as containerd writes it",
       {d + "1", "bind", "/dev/null", {"rbind", "rprivate", "ro"}, {}, {}, {}},
       true,
       ""},
      {"as podman writes it",
       {d + "1", "bind", "/dev/null", {"ro", "rbind"}, {}, {}, {}},
       true,
       ""},
      {"bind in the options only", {d + "1", "", "/dev//null", {"bind"}, {}, {}, {}}, true, ""},
      {"a source that cleans to /dev/null",
       {d + "1", "bind", "/dev/./null/", {}, {}, {}, {}},
       true,
       ""},
      {"an image volume",
       {d + "1", "bind", "/var/lib/containers/storage/volumes/v/_data", {"rbind"}, {}, {}, {}},
       false,
       "its source is not /dev/null"},
      {"an emptyDir, configMap or secret",
       {d + "1",
        "bind",
        "/var/lib/kubelet/pods/p/volumes/kubernetes.io~empty-dir/x",
        {"rbind", "rw"},
        {},
        {},
        {}},
       false,
       "its source is not /dev/null"},
      {"a tmpfs", {d + "1", "tmpfs", "tmpfs", {"nosuid"}, {}, {}, {}}, false, "not a bind mount"},
      {"a tmpfs named /dev/null",
       {d + "1", "tmpfs", "/dev/null", {}, {}, {}, {}},
       false,
       "not a bind mount"},
      {"a relative source",
       {d + "1", "bind", "dev/null", {}, {}, {}, {}},
       false,
       "its source is not /dev/null"},
  };
  // Every case sits beside an accepted mount for 0.1, so an accepted mount gives "0.1,1" and a
  // refused one leaves "0.1". A bind is recognised by its type or by a bind option. Its source
  // must clean to /dev/null, so "/dev//null" and "/dev/./null/" pass while the relative "dev/null"
  // fails. A tmpfs fails even when its source reads /dev/null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oci::Spec spec = container({"JENTOR_VISIBLE_DEVICES=all"}, false, {d + "0.1"});
    spec.mounts.push_back(c.mount);
    jcr::Result<jcr::DeviceRequest> r = jcr::requestedDevices(spec, hardened);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->source, jcr::RequestSource::mounts);
    EXPECT_EQ(r->value, c.requests ? "0.1,1" : "0.1");
    if (c.requests) {
      EXPECT_TRUE(r->ignoredMounts.empty());
    } else {
      ASSERT_EQ(r->ignoredMounts.size(), 1u);
      // Each refused mount is noted as its destination followed by " (" and its details, then the
      // reason.
      EXPECT_EQ(r->ignoredMounts[0].find(d + "1 ("), 0u) << r->ignoredMounts[0];
      EXPECT_NE(r->ignoredMounts[0].find(c.why), std::string::npos) << r->ignoredMounts[0];
    }
  }
  // With no mount of the plugin's, nothing is requested: the variable is not read either.
  oci::Spec imageVolume = container({"JENTOR_VISIBLE_DEVICES=all"}, false);
  imageVolume.mounts.push_back({d + "1", "bind", "/var/lib/volumes/v", {"rbind"}, {}, {}, {}});
  jcr::Result<jcr::DeviceRequest> r = jcr::requestedDevices(imageVolume, hardened);
  ASSERT_TRUE(r.ok());
  // No mount was accepted, so the hardened policy falls back to the environment entry and refuses
  // it as unprivileged. The refused bind is still listed.
  EXPECT_EQ(r->source, jcr::RequestSource::envIgnored);
  EXPECT_EQ(r->ignoredMounts.size(), 1u);
  // Capture starts here, so only addDevice's lines count. The refused mount comes first; the
  // second line is not checked here.
  LogCapture log;
  auto paths = [](std::string_view) {
    return jcr::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  ASSERT_TRUE(jcr::addDevice(imageVolume, paths, hardened).ok());
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0],
            "deviceListMount ignored: " + d +
                "1 (type \"bind\", source \"/var/lib/volumes/v\"): its source is not /dev/null; "
                "only a bind mount of /dev/null, as the device plugin gives, requests a device");
}

// The create under a policy: an ignored variable is logged and adds nothing; the mounts' list is
// what device selection is asked for, and its error is the create's.
TEST(AddDevice, UnderAPolicy) {
  const jcr::RequestPolicy hardened{false, true};
  std::vector<std::string> asked;
  // The callback records every value it is asked for and always fails, so asked shows which
  // requests reached selection.
  auto paths = [&](std::string_view v) {
    asked.emplace_back(v);
    return jcr::Result<std::vector<std::string>>(jcr::Error::text("device not found"));
  };
  {
    // An unprivileged container under the hardened policy: the entry is logged as ignored, the
    // create succeeds and no device is added.
    oci::Spec spec = container({"JENTOR_VISIBLE_DEVICES=all"}, false);
    LogCapture log;
    ASSERT_TRUE(jcr::addDevice(spec, paths, hardened).ok());
    EXPECT_TRUE(spec.linux->devices.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "visibleDevices ignored (the container is not privileged and "
                                  "accept_env_when_unprivileged is false): all"});
  }
  // Selection was never called for the ignored entry.
  EXPECT_TRUE(asked.empty());
  {
    oci::Spec spec =
        container({"JENTOR_VISIBLE_DEVICES=all"}, false, {"/var/run/jentor-container-devices/7"});
    LogCapture log;
    // The mount's identifier is what selection receives, and selection's error is returned as the
    // create's own.
    jcr::Status s = jcr::addDevice(spec, paths, hardened);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "device not found");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"deviceListMounts: 7"});
  }
  EXPECT_EQ(asked, std::vector<std::string>{"7"});
  {
    // A privileged container's entry is accepted even under the hardened policy.
    oci::Spec spec = container({"JENTOR_VISIBLE_DEVICES=0"}, true);
    LogCapture log;
    EXPECT_FALSE(jcr::addDevice(spec, paths, hardened).ok());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"visibleDevices: 0"});
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"7", "0"}));
}

// Without a policy argument the defaults apply. The engine's entry has fileMode 8630, which is
// octal 020666: the character-device type bits plus 0666. It stays as is, and a second entry for
// the same node is appended rather than merged.
TEST_F(Nodes, AddDeviceAppendsInListOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  std::string ctl = node("jttools", S_IFCHR | 0666, makedev(1, 3));
  std::string acc = node("jtacc0", S_IFCHR | 0660, makedev(120, 0));

  // An entry without "=" before the variable does not hide it.
  oci::Spec spec = specWithEnv({"A=1", "BROKEN", "JENTOR_VISIBLE_DEVICES=0"});
  // The deny-all rule is already present, so the appended allow rules come after it and the test
  // can check that it stays first.
  spec.linux.emplace();
  spec.linux->devices.push_back({ctl, "c", 1, 3, 8630, 0, 0});  // already listed by the engine
  spec.linux->resources.emplace();
  spec.linux->resources->devices.push_back({false, "", {}, {}, "rwm"});  // deny-all
  std::string asked;
  LogCapture log;
  jcr::Status s = jcr::addDevice(spec, [&](std::string_view v) {
    asked = v;
    return jcr::Result<std::vector<std::string>>(std::vector<std::string>{ctl, acc});
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(asked, "0");

  const auto& devs = spec.linux->devices;
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].fileMode, 8630u);  // untouched
  EXPECT_EQ(devs[1].path, ctl);        // a second entry for the same node
  EXPECT_EQ(devs[1].fileMode, 0666u);
  EXPECT_EQ(devs[2].path, acc);
  EXPECT_EQ(devs[2].major, 120);
  EXPECT_EQ(devs[2].fileMode, 0660u);
  const auto& rules = spec.linux->resources->devices;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_FALSE(rules[0].allow);  // the deny-all stays first
  // rules[i] pairs with devs[i] because index 0 of both lists holds the entry the engine wrote.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(rules[i].allow);
    EXPECT_EQ(rules[i].type, "c");
    EXPECT_EQ(rules[i].major, devs[i].major);
    EXPECT_EQ(rules[i].minor, devs[i].minor);
    EXPECT_EQ(rules[i].access, "rwm");
  }
  // The log order is the "BROKEN" entry's error during the lookup, then the value, then one line
  // for each path in the order selection returned them.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"environment error", "visibleDevices: 0",
                                                      "nodePaths: " + ctl, "nodePaths: " + acc}));
}

// A spec with no linux section gets both linux and resources created; an existing linux section
// keeps its other fields, such as cgroupsPath.
TEST_F(Nodes, AddDeviceCreatesMissingSections) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  std::string ctl = node("jttools", S_IFCHR | 0666, makedev(1, 3));
  auto paths = [&](std::string_view) {
    return jcr::Result<std::vector<std::string>>(std::vector<std::string>{ctl});
  };
  oci::Spec bare = specWithEnv({"JENTOR_VISIBLE_DEVICES=all"});
  ASSERT_TRUE(jcr::addDevice(bare, paths).ok());
  ASSERT_TRUE(bare.linux && bare.linux->resources);
  EXPECT_EQ(bare.linux->devices.size(), 1u);
  EXPECT_EQ(bare.linux->resources->devices.size(), 1u);

  oci::Spec noResources = specWithEnv({"JENTOR_VISIBLE_DEVICES=all"});
  noResources.linux.emplace();
  noResources.linux->cgroupsPath = "/x";
  ASSERT_TRUE(jcr::addDevice(noResources, paths).ok());
  EXPECT_EQ(noResources.linux->cgroupsPath, "/x");
  ASSERT_TRUE(noResources.linux->resources);
  EXPECT_EQ(noResources.linux->resources->devices.size(), 1u);
}

TEST(AddDevice, NoDeviceAskedLeavesSpecUntouched) {
  // Only the spec's environment is read. This variable in the test process must change nothing.
  setenv("JENTOR_VISIBLE_DEVICES", "all", 1);  // the runtime's own environment does not count
  bool called = false;
  auto paths = [&](std::string_view) {
    called = true;
    return jcr::Result<std::vector<std::string>>(jcr::Error::text("unexpected"));
  };
  oci::Spec noProcess;
  oci::Spec noEnv = specWithEnv({});
  oci::Spec empty = specWithEnv({"JENTOR_VISIBLE_DEVICES="});
  oci::Spec brokenOnly = specWithEnv({"X", "JENTOR_VISIBLE_DEVICES"});
  // No process section, an empty environment, an empty value, and a bare key without '=' all mean
  // no request. The create succeeds without creating linux, and only "environment error" lines are
  // logged.
  for (oci::Spec* s : {&noProcess, &noEnv, &empty, &brokenOnly}) {
    LogCapture log;
    ASSERT_TRUE(jcr::addDevice(*s, paths).ok());
    EXPECT_FALSE(s->linux.has_value());
    for (const std::string& m : log.messages()) EXPECT_EQ(m, "environment error");
  }
  EXPECT_FALSE(called);
  // Removed again so later tests in the same process do not see it.
  unsetenv("JENTOR_VISIBLE_DEVICES");
}

TEST_F(Nodes, AddDeviceErrors) {
  // Selection's error comes back unchanged, the value passed as found (blanks included).
  oci::Spec blanks = specWithEnv({"JENTOR_VISIBLE_DEVICES= "});
  std::string asked;
  jcr::Status s = jcr::addDevice(blanks, [&](std::string_view v) {
    asked = v;
    return jcr::Result<std::vector<std::string>>(jcr::Error::text("device not found"));
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "device not found");
  EXPECT_EQ(asked, " ");
  EXPECT_FALSE(blanks.linux.has_value());

  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_ + "/jttools", "failed to add " + dir_ +
                              "/jttools to spec : &jcr.textError{s:\"failed to get device info "
                              ": 0x2\"}"},
      {file, "failed to add " + file +
                 " to spec : &jcr.textError{s:\"failed to get device info : "
                 "&jcr.textError{s:\\\"not a device node\\\"}\"}"},
  };
  // Errors nest. The outer text is "failed to add <path> to spec : " plus the debug form of
  // "failed to get device info : " and the inner error, so ENOENT renders as 0x2 and the inner
  // text error's quotes are escaped once more. "/never" is never reached, because the first
  // failure ends the create.
  for (const Case& c : cases) {
    oci::Spec spec = specWithEnv({"JENTOR_VISIBLE_DEVICES=0"});
    LogCapture log;
    jcr::Status r = jcr::addDevice(spec, [&](std::string_view) {
      return jcr::Result<std::vector<std::string>>(std::vector<std::string>{c.path, "/never"});
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"visibleDevices: 0"});
  }
}

}  // namespace
