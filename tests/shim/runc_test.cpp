/*
 * Checks how jcr::lookPath searches a PATH string for an executable and how jcr::dedupEnv thins an
 * environment array. The LookPath fixture builds one temporary directory per situation in SetUp,
 * and d() turns a directory name into an absolute PATH entry. Each case compares the returned
 * path, or the fixed not-found message, and one test changes the working directory to check empty
 * PATH entries, then changes it back.
 */
#include "shim/runc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace {

// A PATH fixture: each directory holds at most one entry named runc.
class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"empty", "dirrunc", "noexec", "othersx", "ownerx", "link"}) {
      mkdir((root_ + "/" + d).c_str(), 0755);
    }
    mkdir((root_ + "/dirrunc/runc").c_str(), 0755);
    // The modes decide the cases: 0644 has no execute bit, 0601 only others' execute bit, 0700
    // only the owner's.
    file("noexec/runc", 0644);
    file("othersx/runc", 0601);
    file("ownerx/runc", 0700);
    symlink((root_ + "/ownerx/runc").c_str(), (root_ + "/link/runc").c_str());
    symlink((root_ + "/nowhere").c_str(), (root_ + "/empty/runc").c_str());  // dangling
  }
  void file(const std::string& rel, mode_t mode) {
    std::string p = root_ + "/" + rel;
    // The temporary stream is flushed and closed at the end of this statement, so chmod below acts
    // on the finished file.
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
  }
  std::string d(const char* name) { return root_ + "/" + name; }
  testfiles::TempDir tmp_;
  // Members are built in declaration order, so tmp_ already exists when this reference binds to
  // the string it owns.
  const std::string& root_ = tmp_.path();
};

TEST_F(LookPath, Candidates) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {"directory and no-exec file skipped", d("dirrunc") + ":" + d("noexec") + ":" + d("ownerx"),
       d("ownerx") + "/runc"},
      {"others-only execute bit qualifies", d("othersx") + ":" + d("ownerx"),
       d("othersx") + "/runc"},
      {"symlink kept as the joined path", d("link") + ":" + d("ownerx"), d("link") + "/runc"},
      {"dangling symlink skipped", d("empty") + ":" + d("ownerx"), d("ownerx") + "/runc"},
      {"trailing slash gives no doubled slash", d("ownerx") + "/", d("ownerx") + "/runc"},
      {"missing directory skipped", d("none") + ":" + d("ownerx"), d("ownerx") + "/runc"},
      {"nothing qualifies", d("dirrunc") + ":" + d("noexec") + ":" + d("empty"), ""},
  };
  // SCOPED_TRACE adds the case name to any failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jcr::Result<std::string> r = jcr::lookPath("runc", c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "exec: \"runc\": executable file not found in $PATH");
    } else {
      // The streamed message shows why lookPath refused when a found path was expected.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// An empty entry anywhere in PATH, and ".", stand for the working directory, and the result is
// then the bare relative "runc". With ownerx as working directory, its runc is found before link
// is tried, and noexec's runc is skipped.
TEST_F(LookPath, EmptyEntryIsWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // All four lookups run before the chdir back and are checked only after it, so a failing check
  // cannot leave the working directory inside the fixture.
  ASSERT_EQ(chdir(d("ownerx").c_str()), 0);
  jcr::Result<std::string> leading = jcr::lookPath("runc", ":" + d("link"));
  jcr::Result<std::string> middle = jcr::lookPath("runc", d("noexec") + "::" + d("link"));
  jcr::Result<std::string> trailing = jcr::lookPath("runc", d("noexec") + ":");
  jcr::Result<std::string> dot = jcr::lookPath("runc", ".");
  ASSERT_EQ(chdir(old), 0);
  for (auto* r : {&leading, &middle, &trailing, &dot}) {
    ASSERT_TRUE(r->ok());
    EXPECT_EQ(**r, "runc");
  }
}

// An empty PATH falls back to a built-in list, so sh may be found in any of several directories;
// the test accepts each of them.
TEST_F(LookPath, EmptyPathSearchesDefaultList) {
  // The default list holds /usr/bin and /usr/sbin, where Debian installs runc.
  jcr::Result<std::string> r = jcr::lookPath("sh", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r == "/usr/local/sbin/sh" || *r == "/usr/local/bin/sh" || *r == "/usr/sbin/sh" ||
              *r == "/usr/bin/sh" || *r == "/sbin/sh" || *r == "/bin/sh")
      << *r;
}

// A name is the text before the first '=', and only its first entry is kept: A=3, =y and B= are
// dropped, and C== counts as name C. The empty string is dropped, while entries without '=' are
// all kept, duplicates included.
TEST(DedupEnv, FirstEntryOfANameWins) {
  const char* env[] = {"A=1", "", "B=2", "A=3", "NOEQ", "NOEQ", "=x", "=y", "B=", "C==", nullptr};
  std::vector<const char*> out = jcr::dedupEnv(env);
  // The result ends with a nullptr like its input, so that last element is left out of the strings
  // compared.
  std::vector<std::string> got(out.begin(), out.end() - 1);
  EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "NOEQ", "NOEQ", "=x", "C=="}));
  EXPECT_EQ(out.back(), nullptr);
}

}  // namespace
