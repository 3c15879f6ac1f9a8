/*
 * Table-driven tests of jcr::getArgs, which reads a runtime command line into a command word, a
 * bundle directory, a config file, a container id and a root. They also test
 * jcr::createsContainer, which tells from that result whether the line takes the create path or is
 * handed off. The first table calls getArgs without a grammar and checks the command, the road and
 * the bundle. The later tables pass Grammar::runc, Grammar::crun or Grammar::unknown through
 * expectScan, which also checks the config file, the id and the root. scanGlobalOptions is checked
 * on its own for the log path and log format found before the command word.
 */
#include "shim/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The two roads a command line can take.
enum Road { kCreatePath, kHandOff, kError };

// A row of the first table: the argv to read, the road createsContainer must report or kError when
// getArgs must fail, and the command and bundle expected.
struct Case {
  const char* name;
  std::vector<const char*> argv;
  Road road;
  const char* cmd = "";
  const char* bundle = "";  // empty: the working directory (or no bundle at all on a hand-off)
};

// Engines' command lines as recorded from the engines on a test host (S, P: the bundle paths the
// engine chose), then plain runc usage, then the odd ones. Every row was checked against runc's
// own reading of the line where runc accepts it.
const Case kCases[] = {
    // containerd's runc shim (Docker's goes through it with its own --root).
    {"containerd create",
     {"jcr", "--root", "/run/containerd/runc/default", "--log", "/S/log.json", "--log-format",
      "json", "create", "--bundle", "/S", "--pid-file", "/S/init.pid", "c1"},
     kCreatePath,
     "create",
     "/S"},
    {"containerd start",
     {"jcr", "--root", "/run/containerd/runc/default", "--log", "/S/log.json", "--log-format",
      "json", "start", "c1"},
     kHandOff,
     "start"},
    {"containerd exec",
     {"jcr", "--root", "/r", "--log", "/S/log.json", "--log-format", "json", "exec", "--process",
      "/tmp/runc-process1", "--detach", "--pid-file", "/S/e.pid", "c1"},
     kHandOff,
     "exec"},
    {"containerd ps", {"jcr", "--root", "/r", "ps", "--format", "json", "c1"}, kHandOff, "ps"},
    {"Docker create",
     {"jcr", "--root", "/E/runtime-runc/moby", "--log", "/S/log.json", "--log-format", "json",
      "create", "--bundle", "/S", "--pid-file", "/S/init.pid", "0123abcd"},
     kCreatePath,
     "create",
     "/S"},
    {"Docker delete",
     {"jcr", "--root", "/E/runtime-runc/moby", "--log", "/S/log.json", "--log-format", "json",
      "delete", "--force", "0123abcd"},
     kHandOff,
     "delete"},
    // podman through conmon.
    {"podman create",
     {"jcr", "create", "--bundle", "/P/userdata", "--pid-file", "/P/pidfile", "c1"},
     kCreatePath,
     "create",
     "/P/userdata"},
    {"podman create with a terminal and kept descriptors",
     {"jcr", "create", "--bundle", "/P/userdata", "--pid-file", "/P/pidfile", "--console-socket",
      "/tmp/conmon-term.A1", "--preserve-fds", "1", "--no-pivot", "c1"},
     kCreatePath,
     "create",
     "/P/userdata"},
    {"podman with systemd cgroups",
     {"jcr", "--systemd-cgroup", "create", "--bundle", "/P/userdata", "--pid-file", "/P/p", "c1"},
     kCreatePath,
     "create",
     "/P/userdata"},
    {"podman runtime flags in = form",
     {"jcr", "--debug", "--log=/P/l", "--log-format=json", "create", "--bundle", "/P/u", "c1"},
     kCreatePath,
     "create",
     "/P/u"},
    {"podman exec",
     {"jcr", "exec", "--pid-file", "/P/x/exec_pid", "--process", "/P/x/exec-process-1", "--detach",
      "c1"},
     kHandOff,
     "exec"},
    {"podman update", {"jcr", "update", "--resources=/var/tmp/podman1", "c1"}, kHandOff, "update"},
    {"podman kill", {"jcr", "kill", "c1", "9"}, kHandOff, "kill"},
    // CRI-O's conmon: the runtime root and systemd cgroups before the command.
    {"CRI-O create",
     {"jcr", "--root", "/run/jentor", "--systemd-cgroup", "create", "--bundle",
      "/run/containers/storage/overlay-containers/c1/userdata", "--pid-file", "/run/c1/pidfile",
      "c1"},
     kCreatePath,
     "create",
     "/run/containers/storage/overlay-containers/c1/userdata"},
    {"CRI-O state", {"jcr", "--root", "/run/jentor", "state", "c1"}, kHandOff, "state"},
    // Plain runc usage.
    {"create in the bundle directory", {"jcr", "create", "c1"}, kCreatePath, "create"},
    {"run detached", {"jcr", "run", "-d", "--bundle", "/b", "c1"}, kCreatePath, "run", "/b"},
    {"run in the bundle directory", {"jcr", "run", "c1"}, kCreatePath, "run"},
    {"-b", {"jcr", "create", "-b", "/b", "c1"}, kCreatePath, "create", "/b"},
    {"-b=", {"jcr", "create", "-b=/b", "c1"}, kCreatePath, "create", "/b"},
    {"--bundle=", {"jcr", "create", "--bundle=/b", "c1"}, kCreatePath, "create", "/b"},
    {"-bundle", {"jcr", "create", "-bundle", "/b", "c1"}, kCreatePath, "create", "/b"},
    {"-bundle=", {"jcr", "create", "-bundle=/b", "c1"}, kCreatePath, "create", "/b"},
    {"bundle after the id", {"jcr", "run", "c1", "-b", "/b"}, kCreatePath, "run", "/b"},
    {"last bundle option wins",
     {"jcr", "create", "--bundle", "/one", "c1", "-b=/two"},
     kCreatePath,
     "create",
     "/two"},
    {"options end at --",
     {"jcr", "create", "--bundle", "/b", "--", "c1"},
     kCreatePath,
     "create",
     "/b"},
    {"a bundle option after -- is the id's business",
     {"jcr", "create", "c1", "--", "--bundle", "/b"},
     kCreatePath,
     "create"},
    {"one-dash and joined global options",
     {"jcr", "-root", "/r", "-log=/l", "--criu", "/c", "-rootless", "false", "create", "-b", "/b",
      "c1"},
     kCreatePath,
     "create",
     "/b"},
    {"-- ends the global options", {"jcr", "--root", "/r", "--", "run", "c1"}, kCreatePath, "run"},
    {"spec writes a bundle but creates nothing",
     {"jcr", "spec", "--bundle", "/b"},
     kHandOff,
     "spec"},
    {"version only", {"jcr", "--version"}, kHandOff},
    {"only element 0", {"jcr"}, kHandOff},
    // The odd ones.
    {"bundle in = form, run from another bundle's directory",
     {"jcr", "create", "--bundle=/b", "c1"},
     kCreatePath,
     "create",
     "/b"},
    {"container named create", {"jcr", "state", "create"}, kHandOff, "state"},
    {"process argument -b", {"jcr", "exec", "c1", "ls", "-b"}, kHandOff, "exec"},
    {"option value create", {"jcr", "--root", "create", "state", "c1"}, kHandOff, "state"},
    {"value of a global option looks like an option",
     {"jcr", "--log", "--debug", "create", "c1"},
     kCreatePath,
     "create"},
    {"bundle value -b", {"jcr", "create", "--bundle", "-b", "/d"}, kCreatePath, "create", "-b"},
    {"pid-file value -b", {"jcr", "create", "--pid-file", "-b", "c1"}, kCreatePath, "create"},
    {"empty bundle value", {"jcr", "create", "--bundle", "", "c1"}, kCreatePath, "create"},
    {"empty joined bundle value", {"jcr", "create", "--bundle=", "c1"}, kCreatePath, "create"},
    {"element 0 is create", {"create", "state", "c1"}, kHandOff, "state"},
    {"case matters", {"jcr", "Create", "--bundle", "/b"}, kHandOff, "Create"},
    {"no trimming", {"jcr", " create", "--bundle", "/b"}, kHandOff, " create"},
    {"bundle option last on another command",
     {"jcr", "state", "c1", "--bundle"},
     kHandOff,
     "state"},
    {"global option without its value", {"jcr", "--root"}, kHandOff},
    // A help flag anywhere among runc's options: runc prints help and creates nothing.
    {"create -h", {"jcr", "create", "-h"}, kHandOff, "create"},
    {"run --help after the id", {"jcr", "run", "c1", "--help"}, kHandOff, "run"},
    {"-help with a bundle", {"jcr", "create", "-help", "-b", "/b", "c1"}, kHandOff, "create", "/b"},
    {"help before a bundle option without its value",
     {"jcr", "create", "--help", "-b"},
     kHandOff,
     "create"},
    {"global -h", {"jcr", "-h", "run", "c1"}, kHandOff, "run"},
    {"-h=false asks for nothing", {"jcr", "create", "-h=false", "c1"}, kCreatePath, "create"},
    {"console-socket value -h",
     {"jcr", "create", "--console-socket", "-h", "c1"},
     kCreatePath,
     "create"},
    {"-h after -- is the process's", {"jcr", "run", "c1", "--", "-h"}, kCreatePath, "run"},
    {"--bundle last", {"jcr", "create", "c1", "--bundle"}, kError},
    {"-b last on run", {"jcr", "--root", "/r", "run", "c1", "-b"}, kError},
    {"--bundle -b as last two", {"jcr", "create", "--bundle", "/d", "-b"}, kError},
};

// Help flags anywhere among the options make a create or run line a hand-off, but -h=false, -h
// given as another option's value, and -h after -- do not. The only error is a bundle option
// standing last with no value on create or run. That holds even after the id, whereas on state, or
// after a help flag, the same dangling option is ignored.
TEST(GetArgs, CommandLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // No grammar is passed, so every row here is read with getArgs's default grammar.
    jcr::Result<jcr::args> r = jcr::getArgs(c.argv);
    // A failing row checks only the message; cmd and bundle are not compared for it.
    if (c.road == kError) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "bundle option needs an argument");
      continue;
    }
    // As in the settings test, ASSERT leaves the whole TEST, so one unexpected failure stops the
    // remaining rows.
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Element 0 is never read as a command, and a command word matches only exactly, with no case
    // folding and no trimming; a global option's value, even "create", is not taken as the
    // command.
    EXPECT_EQ(r->cmd, c.cmd);
    // In these rows, only create and run lines without a help flag are true here; spec is a
    // hand-off although it names a bundle.
    EXPECT_EQ(jcr::createsContainer(*r), c.road == kCreatePath);
    // The bundle is empty when none was given or it was given empty. A bundle option after -- is
    // left alone. Among several bundle options the last one wins, and a bundle option's value is
    // taken even when it looks like an option, as with "-b".
    EXPECT_EQ(r->bundleDirPath, c.bundle);
  }
}

// The error exit reads the engine's runtime log from runc's global options with the same grammar.
TEST(GetArgs, GlobalOptionsForTheErrorExit) {
  // Each row gives the log path and log format expected, with empty meaning not found.
  struct {
    const char* name;
    std::vector<const char*> argv;
    std::string log, format;
  } cases[] = {
      {"both, separate values",
       {"jcr", "--log", "/l", "--log-format", "json", "create"},
       "/l",
       "json"},
      {"joined, one dash, last wins", {"jcr", "-log=/a", "--log=/b", "state", "x"}, "/b", ""},
      {"after the command word: not runc's", {"jcr", "exec", "x", "--log", "/l"}, "", ""},
      {"value missing", {"jcr", "--log"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only options before the command word are read. A joined one-dash -log= and a later --log
    // both count and the last one wins, options after exec belong to the command, and a --log with
    // no value yields nothing.
    jcr::GlobalOptions g = jcr::scanGlobalOptions(c.argv);
    EXPECT_EQ(g.log, c.log);
    EXPECT_EQ(g.logFormat, c.format);
  }
}

}  // namespace

namespace {

// What a scan must find: the road, the command, the bundle, crun's config file ("-": none), the
// container and the root.
struct Scan {
  // Each field below is one result expectScan compares; the defaults are what a row expects when
  // it says nothing.
  const char* name;
  std::vector<const char*> argv;
  Road road;
  const char* cmd = "";
  const char* bundle = "";
  // "-" stands for the case of no config file, so it cannot be confused with a config option given
  // an empty value.
  const char* config = "-";
  // Empty when the line names no single container, as for list or a kill by regex.
  const char* id = "";
  // Empty when no --root was given; when several are given the last one wins.
  const char* root = "";
};

// Runs one Scan row under grammar g. For kError it requires a failure whose message contains the
// error text; when no text is passed, any failure passes. Otherwise it checks the command, the
// road, the bundle, the config file, the id and the root.
void expectScan(const Scan& c, jcr::Grammar g, const char* error = "") {
  // Names the row in failures, since many rows run from one loop in each caller.
  SCOPED_TRACE(c.name);
  jcr::Result<jcr::args> r = jcr::getArgs(c.argv, g);
  if (c.road == kError) {
    ASSERT_FALSE(r.ok());
    // Only a substring is checked, so a refusal may carry more detail than the row gives.
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
    return;
  }
  // ASSERT returns only from expectScan, so a failing row here does not stop the caller's later
  // rows.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->cmd, c.cmd);
  EXPECT_EQ(jcr::createsContainer(*r), c.road == kCreatePath);
  EXPECT_EQ(r->bundleDirPath, c.bundle);
  // hasConfigFile tells no config option from one that was given, and the row's "-" is matched
  // against the first case.
  EXPECT_EQ(r->hasConfigFile ? r->configFile : std::string("-"), c.config);
  EXPECT_EQ(r->containerId, c.id);
  EXPECT_EQ(r->root, c.root);
}

// The container and root of every command an engine sends, with runc's grammar; each row as runc
// 1.1 reads it.
TEST(GetArgs, RuncContainerAndRoot) {
  // Under Grammar::runc the id is the first word that is neither an option nor an option's value.
  // Exec stops reading its options at the id, -- makes the next word the id, and list names no
  // container, so its id stays empty.
  const Scan cases[] = {
      {"podman kill without PATH", {"jcr", "kill", "c1", "9"}, kHandOff, "kill", "", "-", "c1"},
      {"podman delete", {"jcr", "delete", "--force", "c1"}, kHandOff, "delete", "", "-", "c1"},
      {"CRI-O state",
       {"jcr", "--root", "/run/j", "state", "c1"},
       kHandOff,
       "state",
       "",
       "-",
       "c1",
       "/run/j"},
      {"containerd exec: values skipped",
       {"jcr", "--root=/r", "exec", "--process", "/p.json", "--pid-file", "/x", "--detach", "c1"},
       kHandOff,
       "exec",
       "",
       "-",
       "c1",
       "/r"},
      {"exec ends its options at the id",
       {"jcr", "exec", "c1", "-p", "/p"},
       kHandOff,
       "exec",
       "",
       "-",
       "c1"},
      {"update with a value",
       {"jcr", "update", "--memory", "100", "c1"},
       kHandOff,
       "update",
       "",
       "-",
       "c1"},
      {"create records its id",
       {"jcr", "--root", "/r", "create", "-b", "/b", "c1"},
       kCreatePath,
       "create",
       "/b",
       "-",
       "c1",
       "/r"},
      {"run with the id first",
       {"jcr", "run", "c1", "--pid-file", "/p", "-d"},
       kCreatePath,
       "run",
       "",
       "-",
       "c1"},
      {"the id after --", {"jcr", "delete", "--", "c1"}, kHandOff, "delete", "", "-", "c1"},
      {"list names no container", {"jcr", "list", "-f", "json"}, kHandOff, "list"},
      {"last root wins",
       {"jcr", "--root", "/a", "-root=/b", "pause", "c1"},
       kHandOff,
       "pause",
       "",
       "-",
       "c1",
       "/b"},
  };
  for (const Scan& c : cases) expectScan(c, jcr::Grammar::runc);
}

// crun 1.8's reading of the same forms and of its own; each row as crun 1.8.1 reads it.
TEST(GetArgs, CrunGrammar) {
  // Under Grammar::crun, long options may be abbreviated while the abbreviation stays unambiguous.
  // One dash starts a group of short options, so -bundle is -b with the value undle. Short values
  // may be joined, and options end at the id. -?, --usage and any abbreviation of --help make the
  // line a hand-off. -f is the config file on run but --force on delete. An unknown global option
  // in front of state leaves the command and id unread and only hands off.
  const Scan cases[] = {
      {"podman with crun: --cgroup-manager takes a value",
       {"jcr", "--cgroup-manager", "disabled", "create", "--bundle", "/P", "--pid-file", "/P/p",
        "c1"},
       kCreatePath,
       "create",
       "/P",
       "-",
       "c1"},
      {"joined short value",
       {"jcr", "create", "-b/B", "c1"},
       kCreatePath,
       "create",
       "/B",
       "-",
       "c1"},
      {"abbreviated long option",
       {"jcr", "create", "--bund", "/B", "c1"},
       kCreatePath,
       "create",
       "/B",
       "-",
       "c1"},
      {"abbreviation with =",
       {"jcr", "create", "--bu=/B", "c1"},
       kCreatePath,
       "create",
       "/B",
       "-",
       "c1"},
      {"one dash is a short group: -bundle is -b undle",
       {"jcr", "create", "-bundle", "c1"},
       kCreatePath,
       "create",
       "undle",
       "-",
       "c1"},
      {"grouped flags then a value",
       {"jcr", "run", "-db/B", "c1"},
       kCreatePath,
       "run",
       "/B",
       "-",
       "c1"},
      {"grouped flags, value next",
       {"jcr", "run", "-db", "/B", "c1"},
       kCreatePath,
       "run",
       "/B",
       "-",
       "c1"},
      {"--config",
       {"jcr", "create", "--config", "/etc/x.json", "-b", "/B", "c1"},
       kCreatePath,
       "create",
       "/B",
       "/etc/x.json",
       "c1"},
      {"-f joined",
       {"jcr", "run", "-fother.json", "c1"},
       kCreatePath,
       "run",
       "",
       "other.json",
       "c1"},
      {"options end at the id",
       {"jcr", "create", "c1", "--bundle", "/B"},
       kCreatePath,
       "create",
       "",
       "-",
       "c1"},
      {"a bundle option last after the id is no option",
       {"jcr", "run", "c1", "-b"},
       kCreatePath,
       "run",
       "",
       "-",
       "c1"},
      {"-? is help",
       {"jcr", "create", "-?", "-b", "/B", "c1"},
       kHandOff,
       "create",
       "/B",
       "-",
       "c1"},
      {"--usage", {"jcr", "run", "--usage"}, kHandOff, "run"},
      {"--he abbreviates --help",
       {"jcr", "create", "--he", "c1"},
       kHandOff,
       "create",
       "",
       "-",
       "c1"},
      {"global -? before the command", {"jcr", "-?", "create", "c1"}, kHandOff, ""},
      {"argp's --program-name takes a value",
       {"jcr", "create", "--program-name", "x", "-b", "/B", "c1"},
       kCreatePath,
       "create",
       "/B",
       "-",
       "c1"},
      {"-- then the id",
       {"jcr", "create", "-b", "/B", "--", "-c1"},
       kCreatePath,
       "create",
       "/B",
       "-",
       "-c1"},
      {"global --root= and --log",
       {"jcr", "--root=/r", "--log", "/l", "kill", "c1", "9"},
       kHandOff,
       "kill",
       "",
       "-",
       "c1",
       "/r"},
      {"delete -f is --force, not a value",
       {"jcr", "delete", "-f", "c1"},
       kHandOff,
       "delete",
       "",
       "-",
       "c1"},
      {"kill --regex names no one container", {"jcr", "kill", "-r", "c.*", "9"}, kHandOff, "kill"},
      {"exec -t takes its value only joined",
       {"jcr", "exec", "-t", "c1", "sh"},
       kHandOff,
       "exec",
       "",
       "-",
       "c1"},
      {"exec --env value skipped",
       {"jcr", "exec", "--env", "A=1", "-u0", "c1", "sh"},
       kHandOff,
       "exec",
       "",
       "-",
       "c1"},
      {"runc's --rootless takes a value in crun too",
       {"jcr", "--rootless", "false", "state", "c1"},
       kHandOff,
       "state",
       "",
       "-",
       "c1"},
      {"an unknown global option on another command passes",
       {"jcr", "--bogus", "state", "c1"},
       kHandOff},
  };
  for (const Scan& c : cases) expectScan(c, jcr::Grammar::crun);

  // What crun refuses on a create is refused before anything is read or handed over.
  const std::pair<Scan, const char*> refused[] = {
      {{"ambiguous abbreviation", {"jcr", "create", "--c", "x", "c1"}, kError},
       "option --c is ambiguous: it abbreviates --config and --console-socket"},
      {{"unknown option", {"jcr", "create", "--bogus", "c1"}, kError},
       "unrecognized option --bogus"},
      {{"-b last", {"jcr", "create", "-b"}, kError}, "option -b needs a value"},
      {{"flag given a value", {"jcr", "create", "--no-pivot=1", "c1"}, kError},
       "option --no-pivot takes no value"},
      {{"unknown global option before create", {"jcr", "--bogus", "create", "c1"}, kError},
       "unrecognized option --bogus"},
  };
  // Each refusal pairs a create row with the text its message must contain. The same unknown
  // global option that only handed off before state is refused before create.
  for (const auto& [c, error] : refused) expectScan(c, jcr::Grammar::crun, error);
}

// A runtime of another name: a create is read only where runc and crun agree.
TEST(GetArgs, UnknownGrammarNeedsAgreement) {
  // Grammar::unknown accepts a create only when both grammars read it the same way. Commands that
  // create nothing, such as kill and help, still hand off with what the two readings share.
  const Scan agreed[] = {
      {"engines' usual create",
       {"jcr", "--root", "/r", "create", "--bundle", "/B", "--pid-file", "/p", "c1"},
       kCreatePath,
       "create",
       "/B",
       "-",
       "c1",
       "/r"},
      {"kill", {"jcr", "kill", "c1", "9"}, kHandOff, "kill", "", "-", "c1"},
      {"help", {"jcr", "create", "--help"}, kHandOff, "create"},
  };
  for (const Scan& c : agreed) expectScan(c, jcr::Grammar::unknown);
  // Each row below is read differently by the runc and crun grammars, so the create is refused
  // rather than read by one of them.
  const Scan differ[] = {
      {"--cgroup-manager disabled: runc's command would be \"disabled\"",
       {"jcr", "--cgroup-manager", "disabled", "create", "--bundle", "/B", "c1"},
       kError},
      {"-bundle", {"jcr", "create", "-bundle", "/B", "c1"}, kError},
      {"bundle after the id", {"jcr", "create", "c1", "--bundle", "/B"}, kError},
      {"--config", {"jcr", "create", "--config", "/x", "c1"}, kError},
      {"-bDIR", {"jcr", "create", "-b/B", "c1"}, kError},
  };
  // Every differing create fails with one shared message. A kill whose readings disagree still
  // hands off, only with the id left empty.
  for (const Scan& c : differ)
    expectScan(c, jcr::Grammar::unknown, "the runtime's command-line grammar is unknown");
  // Where they differ on a command that creates nothing, the container is not told.
  expectScan(
      {"ids differ: crun's -r is --regex", {"jcr", "kill", "-r", "c1", "9"}, kHandOff, "kill"},
      jcr::Grammar::unknown);
}

}  // namespace
