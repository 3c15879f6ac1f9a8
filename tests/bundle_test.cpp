/*
 * Tests the bundle rewrite: restoring a file when an in-place rewrite fails, looped reads,
 * choosing the working directory and the rewrite of a bundle's config.json as a whole. Faults is a
 * table of system calls that ScopedCalls installs in the jcr::sys seam for the length of one call
 * under test, and it misbehaves on a chosen call number. Each test calls Faults::reset before
 * arranging its faults. The RewriteBundle fixture points the file logger at a temporary file and
 * reads its lines back without their timestamp.
 */
#include "bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging.hpp"
#include "oci/codec.hpp"
#include "sys.hpp"

namespace {

// Binary mode, so the bytes compared are exactly those on disk.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A unique directory under /tmp, made by mkdtemp and removed with everything in it by a shell rm
// -rf when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/jcr-bundle-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Overwrites any file of that name, then sets the mode with chmod, so the umask has no effect on
  // it. It returns the full path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// Fault injection through the seam: the n-th call (from 1) of a function misbehaves, every other
// call goes to the real system call.
struct Faults {
  // Call counters, each counting every call of its function, including the ones that misbehave.
  static inline int writeCalls, truncCalls, seekCalls, readCalls;
  // The number of the call (from 1) that misbehaves. Since a counter is already 1 at the first
  // call, 0 means no call does.
  static inline int writeFailAt, truncFailAt, seekFailAt, readEintrAt;
  static inline int writeErr;
  static inline size_t writeLimit;  // 0: no limit; else every write moves at most this many bytes
  static inline int writeZeroAt, writeEintrAt;

  static void reset() {
    writeCalls = truncCalls = seekCalls = readCalls = 0;
    writeFailAt = truncFailAt = seekFailAt = readEintrAt = writeZeroAt = writeEintrAt = 0;
    writeErr = ENOSPC;
    writeLimit = 0;
  }
  static ssize_t write(int fd, const void* buf, size_t n) {
    ++writeCalls;
    // The checks run in this order, so a call number set both to fail and to return EINTR fails.
    if (writeCalls == writeFailAt) return errno = writeErr, -1;
    if (writeCalls == writeEintrAt) return errno = EINTR, -1;
    if (writeCalls == writeZeroAt) return 0;
    return ::write(fd, buf, writeLimit ? std::min(n, writeLimit) : n);
  }
  static int ftruncate(int fd, off_t len) {
    if (++truncCalls == truncFailAt) return errno = EIO, -1;
    return ::ftruncate(fd, len);
  }
  static off_t lseek(int fd, off_t off, int whence) {
    if (++seekCalls == seekFailAt) return errno = ESPIPE, -1;
    return ::lseek(fd, off, whence);
  }
  static ssize_t read(int fd, void* buf, size_t n) {
    if (++readCalls == readEintrAt) return errno = EINTR, -1;
    // Every read returns at most 7 bytes, whatever the caller asks for.
    return ::read(fd, buf, std::min<size_t>(n, 7));  // short reads, to exercise the loop
  }
  // Aggregate initialisation is positional, so these four functions must follow the order of the
  // members of jcr::sys::Calls.
  static constexpr jcr::sys::Calls table{read, write, ftruncate, lseek};
};

// Every fault is tried against two originals, one longer and one shorter than the new text.
// Restoring must therefore undo both a truncation and a growth, and the file must end up with its
// original bytes.
TEST(RewriteInPlace, FailuresRestoreTheOriginalBytes) {
  struct Case {
    const char* name;
    void (*arrange)();
    const char* context;
    const char* reason;
  } cases[] = {
      {"truncate fails", [] { Faults::truncFailAt = 1; }, "failed to truncate",
       "truncate %s: Input/output error"},
      {"seek fails", [] { Faults::seekFailAt = 1; }, "failed to seek", "seek %s: Illegal seek"},
      {"write fails at once", [] { Faults::writeFailAt = 1; }, "write OCI spec file",
       "write %s: No space left on device"},
      {"short write, then full disk",
       [] {
         // With a limit of 5, calls 1 and 2 each write 5 bytes and call 3 fails, so 10 bytes of
         // the new text are already in the file when the original must come back. Calls after that
         // pass through, so the restore itself can write.
         Faults::writeLimit = 5;
         Faults::writeFailAt = 3;
       },
       "write OCI spec file", "write %s: No space left on device"},
      {"quota after EINTR",
       [] {
         // The EINTR on call 1 must be retried, not reported. Call 2 then fails with EDQUOT, and
         // the message must name the quota.
         Faults::writeEintrAt = 1;
         Faults::writeFailAt = 2;
         Faults::writeErr = EDQUOT;
       },
       "write OCI spec file", "write %s: Disk quota exceeded"},
      {"write moves nothing", [] { Faults::writeZeroAt = 2, Faults::writeLimit = 4; },
       "write OCI spec file", "write %s: short write"},
  };
  // Pairs of original text and new text. The first original is longer than its new text, and "{}"
  // is shorter than its own.
  const std::pair<std::string, std::string> contents[] = {
      {"{\n    \"ociVersion\": \"1.1.0\",\n    \"hostname\": \"h\"\n}\n",
       "{\"ociVersion\":\"1.1.0\"}"},
      {"{}", "{\"ociVersion\":\"1.1.0\",\"hostname\":\"a longer text than before\"}"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const auto& [original, text] : contents) {
      SCOPED_TRACE(std::string(c.name) + " / original of " + std::to_string(original.size()));
      // Writing config.json again resets the file for each pair, since the directory is shared by
      // all rows.
      std::string path = dir.write("config.json", original);
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Reset first, so the values that arrange sets survive.
      Faults::reset();
      c.arrange();
      std::optional<jcr::StepFailure> f;
      {
        // The seam covers only the rewrite, so slurp and close below use the real calls.
        jcr::sys::ScopedCalls seam(Faults::table);
        f = jcr::rewriteInPlace(fd, path, original, text);
      }
      close(fd);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->context, c.context);
      char want[512];
      // The reason's %s becomes the path, which the error text names.
      snprintf(want, sizeof want, c.reason, path.c_str());
      EXPECT_EQ(f->error.message(), want);
      EXPECT_EQ(slurp(path), original);
    }
  }
}

// Success with a shorter text must truncate the old tail and keep the same inode and mode, so the
// file is rewritten where it is and not replaced.
TEST(RewriteInPlace, ShorterTextLeavesNoTailAndKeepsTheFile) {
  TempDir dir;
  const std::string original = "{\n  \"ociVersion\": \"1.1.0\",\n  \"hostname\": \"x\"\n}\n";
  const std::string text = "{\"ociVersion\":\"1.1.0\",\"hostname\":\"x\"}";
  std::string path = dir.write("config.json", original, 0640);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  Faults::reset();
  // At 3 bytes per write, the text takes many calls, and the EINTR on call 2 must be retried in
  // the middle of that loop.
  Faults::writeLimit = 3;  // many short writes
  Faults::writeEintrAt = 2;
  {
    jcr::sys::ScopedCalls seam(Faults::table);
    std::optional<jcr::StepFailure> f = jcr::rewriteInPlace(fd, path, original, text);
    EXPECT_FALSE(f.has_value()) << f->context << ": " << f->error.message();
  }
  close(fd);
  EXPECT_EQ(slurp(path), text);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// At 7 bytes per read, the 103 bytes take 15 reads with data. Call 3 fails with EINTR instead and
// must be retried without losing any bytes.
TEST(ReadAll, ShortReadsAndEintr) {
  TempDir dir;
  std::string text(100, 'x');
  text += "end";
  std::string path = dir.write("f", text);
  int fd = open(path.c_str(), O_RDONLY);
  Faults::reset();
  Faults::readEintrAt = 3;
  std::string got;
  {
    jcr::sys::ScopedCalls seam(Faults::table);
    ASSERT_TRUE(jcr::readAll(fd, got).ok());
  }
  close(fd);
  EXPECT_EQ(got, text);
}

// workingDirectory returns $PWD only when it names the current directory, even through a symbolic
// link. Otherwise it returns the real path, which getcwd gives as ".../real" after the chdir
// through the link.
TEST(WorkingDirectory, PwdOnlyWhenItNamesTheSameDirectory) {
  TempDir dir;
  std::string real = dir.path() + "/real";
  std::string link = dir.path() + "/link";
  mkdir(real.c_str(), 0755);
  mkdir((dir.path() + "/other").c_str(), 0755);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // PWD is saved so that the test can put it back at the end.
  const char* oldPwd = getenv("PWD");
  std::string savedPwd = oldPwd ? oldPwd : "";
  ASSERT_EQ(chdir(link.c_str()), 0);

  struct Case {
    const char* name;
    const char* pwd;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"PWD names the directory through a link", link.c_str(), link},
      {"PWD names another directory", (dir.path() + "/other").c_str(), real},
      {"PWD relative", "real", real},
      {"PWD missing", "/no/such/dir", real},
      {"PWD unset", nullptr, real},
  };
  // The string built in the initialiser of cases[1] dies at the end of that statement, so pwd is
  // pointed at a string that lives through the loop.
  std::string other = dir.path() + "/other";
  cases[1].pwd = other.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pwd)
      setenv("PWD", c.pwd, 1);
    else
      unsetenv("PWD");
    jcr::Result<std::string> wd = jcr::workingDirectory();
    ASSERT_TRUE(wd.ok()) << wd.error().message();
    EXPECT_EQ(*wd, c.want);
  }
  // Restore the directory and PWD, since later tests in the process share both.
  ASSERT_EQ(chdir(old), 0);
  setenv("PWD", savedPwd.c_str(), 1);
}

// The rewrite as a whole, on specs that ask for no device (the library is not involved).
class RewriteBundle : public ::testing::Test {
 protected:
  // mkstemp creates the log file, and every log line of the code under test goes there.
  void SetUp() override {
    char tmpl[] = "/tmp/jcr-bundle-log-XXXXXX";
    logFd_ = mkstemp(tmpl);
    logPath_ = tmpl;
    jcr::setFileLogger(logFd_);
  }
  void TearDown() override {
    // The logger is moved to /dev/null before its descriptor is closed, so no later log line goes
    // to a closed or reused descriptor.
    jcr::setFileLogger(open("/dev/null", O_WRONLY | O_CLOEXEC));
    close(logFd_);
    unlink(logPath_.c_str());
  }
  std::vector<std::string> logMessages() const {
    std::ifstream in(logPath_);
    std::vector<std::string> out;
    // Cuts the 19-character date and time and the space after them.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }
  TempDir dir_;
  int logFd_;
  std::string logPath_;
};

// Failures before any write leave config.json byte for byte as it was, and a missing file is not
// created.
TEST_F(RewriteBundle, FailuresBeforeTheWriteLeaveTheFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no config.json
    const char* context;
  } cases[] = {
      {"missing config.json", nullptr, "open OCI spec file"},
      {"empty", "", "unmarshal OCI spec file"},
      {"malformed", "{\"ociVersion\": \"1.1.0\",", "unmarshal OCI spec file"},
      {"wrong type", "{\"ociVersion\": 1}", "unmarshal OCI spec file"},
      {"trailing garbage", "{} x", "unmarshal OCI spec file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path() + "/config.json";
    // Removing the file gives each row a fresh start, and the file is written only when the row
    // has content.
    unlink(path.c_str());
    if (c.content) dir_.write("config.json", c.content);
    std::optional<jcr::StepFailure> f = jcr::rewriteBundleSpec(dir_.path());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->context, c.context);
    if (c.content) {
      EXPECT_EQ(slurp(path), c.content);
    } else {
      EXPECT_EQ(f->error.message(), "open " + path + ": No such file or directory");
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file may be created";
    }
  }
}

TEST_F(RewriteBundle, RewritesCompactWithoutDevices) {
  const std::string original =
      "{\n    \"ociVersion\": \"1.1.0\",\n    \"process\": {\n        \"user\": {\"uid\": 0, "
      "\"gid\": 0},\n        \"cwd\": \"/\",\n        \"env\": [\n            \"A=1\"\n        "
      "]\n    },\n    \"annotations\": {\n        \"k\": \"<\"\n    },\n    \"laterMember\": "
      "1\n}\n";
  std::string path = dir_.write("config.json", original);
  std::optional<jcr::StepFailure> f = jcr::rewriteBundleSpec(dir_.path() + "/");
  ASSERT_FALSE(f.has_value()) << f->context << ": " << f->error.message();
  std::string text = slurp(path);
  EXPECT_LT(text.size(), original.size());
  // Exactly the serialised model, nothing of the longer old text behind it.
  jcr::Result<oci::Spec> spec = oci::decode(original);
  ASSERT_TRUE(spec.ok());
  jcr::Result<std::string> want = oci::encode(*spec);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(text, *want);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("laterMember"), std::string::npos);
  EXPECT_NE(text.find("\\u003c"), std::string::npos);
  // The bundle path's trailing slash stays in the logged name, which shows that the directory and
  // the file name are joined as they are.
  EXPECT_EQ(logMessages(),
            std::vector<std::string>{"Using bundle file: " + dir_.path() + "//config.json"});
}

// An empty bundle path falls back to the working directory. Setting PWD to the temporary directory
// makes that its /tmp name even if getcwd would give another spelling of the path.
TEST_F(RewriteBundle, EmptyBundlePathUsesWorkingDirectory) {
  dir_.write("config.json", "{\"ociVersion\": \"1.1.0\"}");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  setenv("PWD", dir_.path().c_str(), 1);
  std::optional<jcr::StepFailure> f = jcr::rewriteBundleSpec("");
  // The directory is restored before any assertion, since a failed ASSERT returns at once and
  // would leave the process in the removed temporary directory.
  ASSERT_EQ(chdir(old), 0);
  setenv("PWD", old, 1);
  ASSERT_FALSE(f.has_value()) << f->context << ": " << f->error.message();
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{
                "Bundle dirrectory path is empty, using working directory: " + dir_.path(),
                "Using bundle file: " + dir_.path() + "/config.json"}));
}

}  // namespace
