/*
 * Tests the per-container records kept by writeRecord, readRecord and removeRecord, along with
 * recordableId, recordDir and findRuntime. The Records fixture makes a fresh temporary root for
 * each test and points dir_ at a containers directory beneath it, which the first write creates.
 * read wraps readRecord, fails the test on an error, and returns the stored runtime path or
 * nullopt. FindRuntime builds small executable scripts and symlinks under the root and passes its
 * own PATH string, so no system runtime is consulted.
 */
#include "shim/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shim/runtime.hpp"

namespace {

class Records : public ::testing::Test {
 protected:
  // dir_ is only a path here; nothing creates it until a record is written.
  void SetUp() override {
    char tmpl[] = "/tmp/jcr-record-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/jentor-container-runtime/containers";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  // A missing record must read as nullopt, not as an error; on an error the helper also returns
  // nullopt, after EXPECT has marked the test failed.
  std::optional<std::string> read(std::string_view root, std::string_view id) {
    auto r = jcr::readRecord(dir_, root, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::nullopt;
  }
  std::string root_, dir_;
};

// One record per runtime root and container: written, replaced, read back only for its own root,
// removed.
TEST_F(Records, PerRootAndContainer) {
  EXPECT_EQ(read("/run/runc", "c1"), std::nullopt);  // no directory yet
  ASSERT_TRUE(jcr::writeRecord(dir_, "/run/runc", "c1", "/usr/bin/crun").ok());
  // An empty root is a key of its own, so records for c1 under "" and under /run/runc coexist.
  ASSERT_TRUE(jcr::writeRecord(dir_, "", "c1", "/usr/sbin/runc").ok());
  EXPECT_EQ(read("/run/runc", "c1"), "/usr/bin/crun");
  EXPECT_EQ(read("", "c1"), "/usr/sbin/runc");
  // Roots are compared as exact strings, so a trailing slash names a different record.
  EXPECT_EQ(read("/run/runc/", "c1"), std::nullopt);
  EXPECT_EQ(read("/run/runc", "c2"), std::nullopt);
  // Writing an existing record replaces its runtime path.
  ASSERT_TRUE(jcr::writeRecord(dir_, "/run/runc", "c1", "/opt/crun").ok());
  EXPECT_EQ(read("/run/runc", "c1"), "/opt/crun");
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The containers directory is created with owner-only mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(jcr::removeRecord(dir_, "/run/runc", "c1").ok());
  EXPECT_EQ(read("/run/runc", "c1"), std::nullopt);
  EXPECT_EQ(read("", "c1"), "/usr/sbin/runc");
  EXPECT_TRUE(jcr::removeRecord(dir_, "/run/runc", "c1").ok());  // gone already
}

// Ids that name no file are never looked up; a directory others may write to is not trusted.
TEST_F(Records, UnfitIdsAndDirectories) {
  for (const char* id : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(jcr::recordableId(id)) << id;
    EXPECT_EQ(read("", id), std::nullopt);
  }
  // 200 characters is the longest id accepted.
  EXPECT_FALSE(jcr::recordableId(std::string(201, 'a')));
  EXPECT_TRUE(jcr::recordableId(std::string(200, 'a')));
  ASSERT_TRUE(jcr::writeRecord(dir_, "", "c1", "/usr/bin/crun").ok());
  // Once the directory is open to every user, reading fails with this message and writing fails
  // too, even for a new id.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  auto r = jcr::readRecord(dir_, "", "c1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no other user can write to"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(jcr::writeRecord(dir_, "", "c2", "/usr/bin/crun").ok());
}

// Where records go: the user's runtime directory unless root of the initial namespace.
TEST(RecordDir, RootOrXdgRuntimeDir) {
  // XDG_RUNTIME_DIR is saved and put back at the end; only EXPECT is used, so the restore always
  // runs.
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  // For euid 0 the environment is ignored and records go under /run.
  if (geteuid() == 0)
    EXPECT_EQ(jcr::recordDir(), "/run/jentor-container-runtime/containers");
  else
    EXPECT_EQ(jcr::recordDir(), "/run/user/1000/jentor-container-runtime/containers");
  if (geteuid() != 0) {
    // A relative XDG_RUNTIME_DIR gives an empty path instead of one under the working directory.
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(jcr::recordDir(), "");
  }
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

// The runtimes setting: the first entry found, absolute paths as given, names on PATH; the
// grammar by the file's name once links are followed.
TEST_F(Records, FindRuntime) {
  // Makes an executable shell script at rel under the root; mkdir creates only the last parent
  // directory, so rel must have exactly one directory level.
  auto file = [&](const std::string& rel) {
    std::string p = root_ + "/" + rel;
    mkdir(p.substr(0, p.rfind('/')).c_str(), 0755);
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), 0755);
    return p;
  };
  const std::string crun = file("a/crun"), runc = file("b/runc"), other = file("b/other");
  ASSERT_EQ(symlink(crun.c_str(), (root_ + "/b/crun-link").c_str()), 0);
  ASSERT_EQ(symlink(crun.c_str(), (root_ + "/b/runc-named-crun").c_str()), 0);
  // The PATH string lists a before b; crun exists only in a, and runc, other and both links only
  // in b.
  const std::string path = root_ + "/a:" + root_ + "/b";
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string want;
    jcr::Grammar grammar;
  } cases[] = {
      {"first found wins", {"nope", "runc", "crun"}, runc, jcr::Grammar::runc},
      {"a name on PATH", {"crun"}, crun, jcr::Grammar::crun},
      {"an absolute path as given",
       {root_ + "/b/crun-link"},
       root_ + "/b/crun-link",
       jcr::Grammar::crun},
      {"grammar follows links",
       {"runc-named-crun"},
       root_ + "/b/runc-named-crun",
       jcr::Grammar::crun},
      {"another name: unknown grammar", {"other"}, other, jcr::Grammar::unknown},
      {"missing absolute path skipped", {root_ + "/none", "runc"}, runc, jcr::Grammar::runc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries are tried in order and the first found is used. The reported path keeps the entry's
    // own form, not the link's target, while the grammar comes from the target's file name. So
    // runc-named-crun reads as crun and a file of any other name gives Grammar::unknown.
    auto r = jcr::findRuntime(c.entries, path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->path, c.want);
    EXPECT_EQ(r->grammar, c.grammar);
  }
  // With one entry the error is that entry's own lookup message.
  auto one = jcr::findRuntime({"crun"}, root_ + "/b");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(), "exec: \"crun\": executable file not found in $PATH");
  // With several entries each entry's message is joined with "; " after a shared lead-in; an
  // absolute path that names a directory fails as not an executable file.
  auto several = jcr::findRuntime({"crun", root_ + "/a"}, root_ + "/b");
  ASSERT_FALSE(several.ok());
  EXPECT_EQ(several.error().message(),
            "none of the runtimes setting's entries is found: exec: \"crun\": executable file not "
            "found in $PATH; exec: \"" +
                root_ + "/a\": not an executable file");
}

}  // namespace
