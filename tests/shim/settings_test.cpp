/*
 * Checks jcr::getConfig, which reads a TOML settings file into a jcr::config, and
 * jcr::openDebugLog, which opens the debug log. A local TempDir makes a fresh directory per test,
 * and write() rewrites a named file in it, so the table-driven loops reuse one s.toml path from
 * case to case. The getConfig tests cover where debug_runtime may be written, the policy, timeout
 * and runtimes keys with their defaults, refusal of misspelt names with a suggestion, and
 * unreadable, invalid or non-regular files. The openDebugLog tests cover which file kinds open and
 * the flags and mode of the descriptor.
 */
#include "shim/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct TempDir {
  std::string path;
  // mkdtemp fills in the XXXXXX of tmpl in place and returns it; the name is copied into path
  // before tmpl goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/jcr-settings-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Removes the directory with everything the test left in it, FIFOs and sockets included.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  // An existing file of that name is truncated, so each case sees only its own text; the stream
  // closes at the end of the statement, before getConfig opens the path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
};

struct Case {
  const char* name;
  const char* toml;
  const char* want;  // nullptr: an error
};

// debug_runtime counts only under the jentor-container-runtime name, whether written as a table
// header, a dotted key or an inline table; anywhere else the default /dev/null stands. For an
// array of tables only the last element decides, so a last element without the key gives the
// default even when an earlier one set it. A string is taken as written, empty, relative or with
// blanks, and a value of any other type is an error.
const Case kLookups[] = {
    {"empty document", "", "/dev/null"},
    {"no table", "other = 1\n", "/dev/null"},
    {"key at top level", "debug_runtime = \"/x\"\n", "/dev/null"},
    {"table without key", "[jentor-container-runtime]\n", "/dev/null"},
    {"key in another table", "[other]\ndebug_runtime = \"/x\"\n", "/dev/null"},
    {"name is no table", "jentor-container-runtime = \"/x\"\n", "/dev/null"},
    {"table header", "[jentor-container-runtime]\ndebug_runtime = \"/var/log/j.log\"\n",
     "/var/log/j.log"},
    {"dotted key", "jentor-container-runtime.debug_runtime = \"/d\"\n", "/d"},
    {"inline table", "jentor-container-runtime = { debug_runtime = \"/i\" }\n", "/i"},
    {"array of tables uses the last",
     "[[jentor-container-runtime]]\ndebug_runtime = \"/a\"\n"
     "[[jentor-container-runtime]]\ndebug_runtime = \"/b\"\n",
     "/b"},
    {"last table of the array lacks the key",
     "[[jentor-container-runtime]]\ndebug_runtime = \"/a\"\n[[jentor-container-runtime]]\n",
     "/dev/null"},
    {"array of inline tables",
     "jentor-container-runtime = [{debug_runtime = \"/a\"}, {debug_runtime = \"/c\"}]\n", "/c"},
    {"plain array", "jentor-container-runtime = [\"/a\"]\n", "/dev/null"},
    {"empty string", "[jentor-container-runtime]\ndebug_runtime = \"\"\n", ""},
    {"relative path", "[jentor-container-runtime]\ndebug_runtime = \"logs/j.log\"\n", "logs/j.log"},
    {"literal string unchanged", "[jentor-container-runtime]\ndebug_runtime = ' /a b '\n",
     " /a b "},
    {"integer", "[jentor-container-runtime]\ndebug_runtime = 1\n", nullptr},
    {"boolean", "[jentor-container-runtime]\ndebug_runtime = true\n", nullptr},
    {"date", "[jentor-container-runtime]\ndebug_runtime = 2024-01-01\n", nullptr},
    {"array", "[jentor-container-runtime]\ndebug_runtime = [\"/x\"]\n", nullptr},
    {"table", "[jentor-container-runtime.debug_runtime]\nx = 1\n", nullptr},
};

TEST(GetConfig, KeyPathLookup) {
  TempDir dir;
  for (const Case& c : kLookups) {
    SCOPED_TRACE(c.name);
    jcr::Result<jcr::config> r = jcr::getConfig(dir.write("s.toml", c.toml));
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok());
      // Every type other than a string gets this one message, naming the full dotted key.
      EXPECT_EQ(r.error().message(), "jentor-container-runtime.debug_runtime must be a string");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->debugFilePath, c.want);
    }
  }
}

// The two keys that decide which requests of a container count: booleans, absent = default.
TEST(GetConfig, RequestPolicyKeys) {
  TempDir dir;
  const std::string env = "accept_env_when_unprivileged";
  const std::string mounts = "accept_device_list_as_mounts";
  // The two booleans are compared only for cases without an error. In the dotted-key case, env is
  // set to false and mounts keeps its default of false.
  const struct {
    const char* name;
    std::string toml;
    bool env, mounts;
    std::string error;  // empty: no error
  } cases[] = {
      {"no file content: the defaults", "", true, false, ""},
      {"table without the keys", "[jentor-container-runtime]\ndebug_runtime = \"/d\"\n", true,
       false, ""},
      {"both hardened", "[jentor-container-runtime]\n" + env + " = false\n" + mounts + " = true\n",
       false, true, ""},
      {"defaults written out",
       "[jentor-container-runtime]\n" + env + " = true\n" + mounts + " = false\n", true, false, ""},
      {"one key, the other default", "[jentor-container-runtime]\n" + mounts + " = true\n", true,
       true, ""},
      {"keys in another table", "[other]\n" + env + " = false\n" + mounts + " = true\n", true,
       false, ""},
      {"dotted keys", "jentor-container-runtime." + env + " = false\n", false, false, ""},
      {"string for a boolean", "[jentor-container-runtime]\n" + env + " = \"false\"\n", true, false,
       "jentor-container-runtime." + env + " must be a boolean"},
      {"integer for a boolean", "[jentor-container-runtime]\n" + mounts + " = 1\n", true, false,
       "jentor-container-runtime." + mounts + " must be a boolean"},
      {"array for a boolean", "[jentor-container-runtime]\n" + mounts + " = [true]\n", true, false,
       "jentor-container-runtime." + mounts + " must be a boolean"},
  };
  // An error case moves on after its message is checked, since there is no config to inspect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jcr::Result<jcr::config> r = jcr::getConfig(dir.write("s.toml", c.toml));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->policy.acceptEnvWhenUnprivileged, c.env);
    EXPECT_EQ(r->policy.acceptDeviceListAsMounts, c.mounts);
  }
}

// A misspelt key or table would leave a default in force without a word: refused, naming it and
// the nearest known name. Other top-level content is not read.
TEST(GetConfig, NamesAreChecked) {
  TempDir dir;
  const std::string t = "[jentor-container-runtime]\n";
  // Each message quotes the name as written, blanks included, gives the line it stands on and
  // offers the nearest known name. A table below the runtime's is reported as an unknown key of
  // the runtime's table at the header's line, and a misspelt table name as a table that is not
  // read. Other top-level tables such as [jentor] and [engine.runtimes] are neither read nor
  // refused.
  const struct {
    const char* name;
    std::string toml;
    std::string error;  // empty: no error
  } cases[] = {
      {"a misspelt key", t + "debug_runtime = \"/d\"\naccept_env_when_unpriviledged = false\n",
       "unknown key \"accept_env_when_unpriviledged\" in [jentor-container-runtime] (line 3 of "
       "PATH): did you mean \"accept_env_when_unprivileged\"?"},
      {"a key with a trailing blank", t + "\"accept_device_list_as_mounts \" = true\n",
       "unknown key \"accept_device_list_as_mounts \" in [jentor-container-runtime] (line 2 of "
       "PATH): did you mean \"accept_device_list_as_mounts\"?"},
      {"a key in another letter case", t + "Debug_runtime = \"/x\"\n",
       "unknown key \"Debug_runtime\" in [jentor-container-runtime] (line 2 of PATH): did you "
       "mean \"debug_runtime\"?"},
      {"a table below the runtime's", t + "[jentor-container-runtime.library]\nx = 1\n",
       "unknown key \"library\" in [jentor-container-runtime] (line 2 of PATH): did you mean "
       "\"library_timeout_ms\"?"},
      {"in any table of an array",
       "[[jentor-container-runtime]]\nlibrary_timeout = 5\n[[jentor-container-runtime]]\n",
       "unknown key \"library_timeout\" in [jentor-container-runtime] (line 2 of PATH): did you "
       "mean \"library_timeout_ms\"?"},
      {"a dotted key", "jentor-container-runtime.debug = \"/d\"\n",
       "unknown key \"debug\" in [jentor-container-runtime] (line 1 of PATH): did you mean "
       "\"debug_runtime\"?"},
      {"underscores for hyphens",
       "[jentor_container_runtime]\naccept_env_when_unprivileged = false\n",
       "table \"jentor_container_runtime\" (line 1 of PATH) is not read: did you mean "
       "\"jentor-container-runtime\"?"},
      {"another letter case", "[Jentor-Container-Runtime]\n",
       "table \"Jentor-Container-Runtime\" (line 1 of PATH) is not read: did you mean "
       "\"jentor-container-runtime\"?"},
      {"blanks in a quoted name", "[\"jentor-container-runtime \"]\n",
       "table \"jentor-container-runtime \" (line 1 of PATH) is not read: did you mean "
       "\"jentor-container-runtime\"?"},
      {"beside the right table", t + "[jentor-container_runtime]\n",
       "table \"jentor-container_runtime\" (line 2 of PATH) is not read: did you mean "
       "\"jentor-container-runtime\"?"},
      {"every known key",
       t + "debug_runtime = \"/d\"\naccept_env_when_unprivileged = true\n"
           "accept_device_list_as_mounts = false\nlibrary_timeout_ms = 1\n",
       ""},
      {"other top-level content", "other = 1\n[jentor]\nx = 1\n[engine.runtimes]\ny = 2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("s.toml", c.toml);
    jcr::Result<jcr::config> r = jcr::getConfig(path);
    if (c.error.empty()) {
      // EXPECT rather than ASSERT, since the loop goes on to the next case either way.
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    // The expected text holds the placeholder PATH, replaced here by the real file path known only
    // at run time.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(r.error().message(), want);
  }
}

// How long a create waits for the management library: a positive number of milliseconds.
TEST(GetConfig, LibraryTimeout) {
  TempDir dir;
  const std::string t = "[jentor-container-runtime]\n";
  // An absent key gives 10000 ms; dereferencing the Result directly relies on these files being
  // valid.
  EXPECT_EQ(jcr::getConfig(dir.write("s.toml", ""))->libraryTimeoutMs, 10000);
  EXPECT_EQ(jcr::getConfig(dir.write("s.toml", t + "library_timeout_ms = 250\n"))->libraryTimeoutMs,
            250);
  // Zero, a negative number, a string and a float are all refused with one message; find() allows
  // for more text around it.
  for (const char* bad : {"0", "-5", "\"10s\"", "1.5"}) {
    jcr::Result<jcr::config> r =
        jcr::getConfig(dir.write("s.toml", t + "library_timeout_ms = " + bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("jentor-container-runtime.library_timeout_ms must be a "
                                       "positive integer (milliseconds)"),
              std::string::npos)
        << r.error().message();
  }
}

// The low-level runtime: names and absolute paths, in order; anything else is refused.
TEST(GetConfig, Runtimes) {
  TempDir dir;
  const std::string t = "[jentor-container-runtime]\n";
  using List = std::vector<std::string>;
  // Without the key the list is just runc.
  EXPECT_EQ(jcr::getConfig(dir.write("s.toml", ""))->runtimes, List{"runc"});
  EXPECT_EQ(jcr::getConfig(dir.write("s.toml", t + "runtimes = [\"crun\", \"/usr/sbin/runc\"]\n"))
                ->runtimes,
            (List{"crun", "/usr/sbin/runc"}));
  // Refused: an empty array, a plain string, an empty name, a relative path with a slash, ./crun,
  // and an element that is no string.
  for (const char* bad : {"[]", "\"crun\"", "[\"\"]", "[\"bin/crun\"]", "[\"./crun\"]", "[1]"}) {
    jcr::Result<jcr::config> r = jcr::getConfig(dir.write("s.toml", t + "runtimes = " + bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("jentor-container-runtime.runtimes must be a non-empty "
                                       "array of runtime names (found on PATH) or absolute paths"),
              std::string::npos)
        << r.error().message();
  }
  // A misspelt key is refused with the name meant.
  jcr::Result<jcr::config> typo = jcr::getConfig(dir.write("s.toml", t + "runtime = [\"crun\"]"));
  ASSERT_FALSE(typo.ok());
  // The misspelt "runtime" is matched to the nearest known key, "runtimes".
  EXPECT_NE(typo.error().message().find("did you mean \"runtimes\"?"), std::string::npos)
      << typo.error().message();
}

TEST(GetConfig, UnreadableOrInvalidFile) {
  TempDir dir;
  jcr::Result<jcr::config> missing = jcr::getConfig(dir.path + "/none.toml");
  ASSERT_FALSE(missing.ok());
  // A missing file is reported as the failed open with the system's error text.
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path + "/none.toml: No such file or directory");

  jcr::Result<jcr::config> invalid =
      jcr::getConfig(dir.write("bad.toml", "[jentor-container-runtime]\ndebug_runtime = \n"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().message().find("line 2"), std::string::npos)
      << invalid.error().message();

  jcr::Result<jcr::config> duplicate =
      jcr::getConfig(dir.write("dup.toml", "[a]\nx = 1\n[a]\nx = 2\n"));
  // A table header repeated for the same name makes the file invalid.
  EXPECT_FALSE(duplicate.ok());

  // toml++ reaches undefined behaviour on some such characters; they are refused before it reads
  // them, and keep working in strings and comments.
  const std::string odd = dir.write("odd.toml", "[jentor-container-runtime\xcd\x8d]\n");
  jcr::Result<jcr::config> nonAscii = jcr::getConfig(odd);
  ASSERT_FALSE(nonAscii.ok());
  // The first byte that is not ASCII follows the 25 characters of "[jentor-container-runtime", so
  // it is reported at column 26, counted from 1.
  EXPECT_EQ(nonAscii.error().message(),
            "a character that is not ASCII outside a string or a comment, where TOML allows none "
            "(at line 1, column 26 of '" +
                odd + "')");
  jcr::Result<jcr::config> inStrings =
      jcr::getConfig(dir.write("fine.toml",
                               "# r\xc3\xa9glages\n[jentor-container-runtime]\ndebug_runtime = "
                               "\"/tmp/\xcd\x8d.log\" # \xc3\xa9\n"));
  // The same kind of bytes inside a comment and a basic string are accepted, and the string keeps
  // them byte for byte.
  ASSERT_TRUE(inStrings.ok()) << inStrings.error().message();
  EXPECT_EQ(inStrings->debugFilePath, "/tmp/\xcd\x8d.log");
}

// A settings file that is no regular file is refused at once: the alarm ends a test that would
// wait on a FIFO.
TEST(GetConfig, OnlyARegularFileIsRead) {
  TempDir dir;
  // alarm(10) ends the process with SIGALRM if an open or read blocks; alarm(0) at the end cancels
  // it so that later tests are not cut short.
  alarm(10);
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string link = dir.path + "/link";
  // A symbolic link is followed: the kind of its target is reported under the link's own path.
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  std::string good = dir.write("good.toml", "[jentor-container-runtime]\ndebug_runtime = \"/l\"\n");
  std::string goodLink = dir.path + "/good-link";
  ASSERT_EQ(symlink(good.c_str(), goodLink.c_str()), 0);
  const std::string tail = ", but the settings file must be a regular file";
  const struct {
    const char* name;
    std::string path;
    std::string want;  // the error, or the debug log's path
  } cases[] = {
      {"FIFO without a writer", fifo, "read " + fifo + ": a FIFO" + tail},
      {"link to a FIFO", link, "read " + link + ": a FIFO" + tail},
      {"directory", dir.path, "read " + dir.path + ": a directory" + tail},
      {"character device", "/dev/null", "read /dev/null: a character device" + tail},
      {"endless device", "/dev/zero", "read /dev/zero: a character device" + tail},
      {"link to a regular file", goodLink, "/l"},
  };
  for (const auto& c : cases) {
    jcr::Result<jcr::config> r = jcr::getConfig(c.path);
    // Both outcomes are folded into one string, the debug path on success or the message on
    // failure, so a case that reads a file it should refuse shows up as a mismatch.
    EXPECT_EQ(r.ok() ? r->debugFilePath : r.error().message(), c.want) << c.name;
  }
  alarm(0);
}

// The debug log may be a regular file or a character device; anything else fails at the open,
// which never waits for a reader.
TEST(OpenDebugLog, FileKinds) {
  TempDir dir;
  alarm(10);
  std::string lonely = dir.path + "/lonely";
  std::string read = dir.path + "/read";
  ASSERT_EQ(mkfifo(lonely.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(read.c_str(), 0644), 0);
  // O_NONBLOCK lets this read end open without waiting for a writer, and it gives the read FIFO a
  // reader while lonely has none.
  int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string sock = dir.path + "/sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed, and at most sizeof sun_path - 1 bytes are copied, so the path stays
  // NUL-terminated.
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket file at sock; nothing listens or accepts, so no process reads from
  // it.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A FIFO without a reader and a socket both fail with ENXIO's text and this added note.
  const std::string noReader =
      ": No such device or address (a FIFO or socket that no process reads)";
  const struct {
    const char* name;
    std::string path;
    std::string want;  // the error, or "" for an open log
  } cases[] = {
      {"null device", "/dev/null", ""},
      {"regular file", dir.path + "/new.log", ""},
      {"FIFO without a reader", lonely, "open " + lonely + noReader},
      {"socket", sock, "open " + sock + noReader},
      {"FIFO with a reader", read,
       "open " + read + ": a FIFO, but the debug log must be a regular file or a character device"},
      {"directory", dir.path, "open " + dir.path + ": Is a directory"},
  };
  for (const auto& c : cases) {
    jcr::Result<int> fd = jcr::openDebugLog(c.path);
    EXPECT_EQ(fd.ok() ? "" : fd.error().message(), c.want) << c.name;
    if (!fd.ok()) continue;
    int flags = fcntl(*fd, F_GETFL);
    // Every opened log must be write-only and appending, with O_NONBLOCK clear on the descriptor.
    EXPECT_EQ(flags & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY) << c.name;
    close(*fd);
  }
  close(reader);
  close(listener);
  alarm(0);
}

TEST(OpenDebugLog, AppendsAndCreatesWithMode) {
  TempDir dir;
  // The umask is fixed at 022 so that the 0644 expected for a new file does not depend on the
  // caller's umask; it is restored at the end.
  mode_t old = umask(022);
  std::string p = dir.path + "/new.log";
  jcr::Result<int> fd = jcr::openDebugLog(p);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  struct stat st;
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The descriptor is close-on-exec, so processes started later do not inherit it.
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  close(*fd);

  std::string existing = dir.write("old.log", "first\n");
  chmod(existing.c_str(), 0600);
  fd = jcr::openDebugLog(existing);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(write(*fd, "second\n", 7), 7);
  close(*fd);
  std::ifstream in(existing);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The write lands after the existing content instead of truncating it.
  EXPECT_EQ(all, "first\nsecond\n");
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  // Opening an existing file leaves its mode of 0600 unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An empty path and a path whose parent directory is missing both fail.
  EXPECT_FALSE(jcr::openDebugLog("").ok());
  EXPECT_FALSE(jcr::openDebugLog(dir.path + "/no/such/dir.log").ok());
  umask(old);
}

}  // namespace
