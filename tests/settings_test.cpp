/*
 * Tests jcr::getConfig and jcr::openDebugLog against real files in a fresh temporary directory.
 * The lookup test rewrites one file per table row and checks either the debugFilePath returned or
 * the exact type error. The second test covers the ways reading the file can fail: a missing path,
 * a directory, a malformed value and a table defined twice. The log test fixes the umask, then
 * checks the mode given to a new file, close-on-exec, appending to an existing file without
 * touching its mode, and failure for an empty path or a missing parent directory.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Owns a directory made by mkdtemp for one test; the destructor removes it with everything written
// into it, so each TEST starts from an empty directory of its own.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/jcr-settings-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Writes text to name inside the directory, replacing any earlier file of that name, and returns
  // the full path; the temporary ofstream is flushed and closed at the end of the statement,
  // before the caller uses the path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
};

// One lookup row: a label for failure output, the TOML text to parse, and the debugFilePath
// expected from it.
struct Case {
  const char* name;
  const char* toml;
  const char* want;  // nullptr: an error
};

// The value is looked up only under jentor-container-runtime.debug_runtime, by exact key case.
// When it is absent the result is /dev/null, including other tables, top-level keys, a plain array
// and an array of tables whose last table lacks the key. For an array of tables only the last one
// counts. A string is kept exactly as written, even empty, relative or with spaces, while any
// other type gives the error.
const Case kLookups[] = {
    {"empty document", "", "/dev/null"},
    {"no table", "other = 1\n", "/dev/null"},
    {"key at top level", "debug_runtime = \"/x\"\n", "/dev/null"},
    {"table without key", "[jentor-container-runtime]\nother = \"/x\"\n", "/dev/null"},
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
    {"key with other case", "[jentor-container-runtime]\nDebug_runtime = \"/x\"\n", "/dev/null"},
    {"integer", "[jentor-container-runtime]\ndebug_runtime = 1\n", nullptr},
    {"boolean", "[jentor-container-runtime]\ndebug_runtime = true\n", nullptr},
    {"date", "[jentor-container-runtime]\ndebug_runtime = 2024-01-01\n", nullptr},
    {"array", "[jentor-container-runtime]\ndebug_runtime = [\"/x\"]\n", nullptr},
    {"table", "[jentor-container-runtime.debug_runtime]\nx = 1\n", nullptr},
};

TEST(GetConfig, KeyPathLookup) {
  TempDir dir;
  // The same file name is rewritten for each row, so no row sees an earlier row's content.
  for (const Case& c : kLookups) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE above names the row in any failure, since every row runs inside this one loop.
    jcr::Result<jcr::config> r = jcr::getConfig(dir.write("s.toml", c.toml));
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "jentor-container-runtime.debug_runtime must be a string");
    } else {
      // ASSERT returns from the whole test, so a row that fails to parse hides the results of all
      // later rows.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->debugFilePath, c.want);
    }
  }
}

TEST(GetConfig, UnreadableOrInvalidFile) {
  TempDir dir;
  // A missing file fails at the open step, with the path and the strerror text appended.
  jcr::Result<jcr::config> missing = jcr::getConfig(dir.path + "/none.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path + "/none.toml: No such file or directory");

  // Opening a directory succeeds, so the failure is reported at the read step, with the EISDIR
  // text.
  jcr::Result<jcr::config> isDir = jcr::getConfig(dir.path);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir.path + ": Is a directory");

  jcr::Result<jcr::config> invalid =
      jcr::getConfig(dir.write("bad.toml", "[jentor-container-runtime]\ndebug_runtime = \n"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().message().find("line 2"), std::string::npos)
      << invalid.error().message();

  jcr::Result<jcr::config> duplicate =
      jcr::getConfig(dir.write("dup.toml", "[a]\nx = 1\n[a]\nx = 2\n"));
  EXPECT_FALSE(duplicate.ok());
}

TEST(OpenDebugLog, AppendsAndCreatesWithMode) {
  TempDir dir;
  // Under umask 022 a newly created log is expected at exactly 0644; the old mask is put back at
  // the end of the test.
  mode_t old = umask(022);
  std::string p = dir.path + "/new.log";
  jcr::Result<int> fd = jcr::openDebugLog(p);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  struct stat st;
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  close(*fd);

  // An existing file must be appended to, not truncated, and it keeps its 0600 mode, because open
  // applies its mode argument only when it creates a file.
  std::string existing = dir.write("old.log", "first\n");
  chmod(existing.c_str(), 0600);
  fd = jcr::openDebugLog(existing);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(write(*fd, "second\n", 7), 7);
  close(*fd);
  std::ifstream in(existing);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "first\nsecond\n");
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Neither an empty path nor a path under a missing directory falls back to another file; both
  // fail.
  EXPECT_FALSE(jcr::openDebugLog("").ok());
  EXPECT_FALSE(jcr::openDebugLog(dir.path + "/no/such/dir.log").ok());
  umask(old);
}

}  // namespace
