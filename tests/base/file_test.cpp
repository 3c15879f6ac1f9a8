#include "core/base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/sys.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sys_faults.hpp"

namespace {

using testfiles::names;
using testfiles::slurp;
using testfiles::TempDir;

// Every kind of file a name can lead to; only a regular file is read, and nothing blocks: the
// alarm ends a test that would wait on a FIFO or read a device without end.
TEST(ReadRegularFile, ReadsOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  const std::string& d = dir.path();
  std::string text(70000, 'x');  // more than one read's worth
  text += "end\n";
  dir.write("file", text);
  dir.write("empty", "");
  int sock = testfiles::makeOtherKinds(d, {"file", "fifo", "/dev/zero", "missing"});
  ASSERT_GE(sock, 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // the text read, or the error
    bool ok = false;
  } cases[] = {
      {"regular file", d + "/file", text, true},
      {"empty file", d + "/empty", "", true},
      {"link to a regular file", d + "/link-file", text, true},
      {"FIFO without a writer", d + "/fifo", d + "/fifo is not a regular file: it is a FIFO"},
      {"link to a FIFO", d + "/link-fifo",
       d + "/link-fifo is not a regular file: it is a symbolic link to a FIFO"},
      {"null device", "/dev/null", "/dev/null is not a regular file: it is a character device"},
      {"link to an endless device", d + "/link-zero",
       d + "/link-zero is not a regular file: it is a symbolic link to a character device"},
      {"directory", d + "/dir", d + "/dir is not a regular file: it is a directory"},
      {"socket", d + "/sock", d + "/sock is not a regular file: it is a socket"},
      {"missing file", d + "/missing", "open " + d + "/missing: No such file or directory"},
      {"dangling link", d + "/link-missing",
       "open " + d + "/link-missing: No such file or directory"},
  };
  alarm(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    jcr::Result<std::string> r = jcr::readRegularFile(c.path, jcr::notRegularFile, &st);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "read" : r.error().message());
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
    if (c.ok) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, static_cast<off_t>(c.want.size()));
    }
  }
  alarm(0);
  close(sock);
}

// The caller's own error text for what is not a regular file, told whether the name is a link.
TEST(ReadRegularFile, CallersOwnRefusal) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (dir.path() + "/link").c_str()), 0);
  auto mine = [](const std::string& path, bool isLink, mode_t mode) {
    return jcr::Error::text(path + (isLink ? " link " : " ") + jcr::fileKind(mode));
  };
  jcr::Result<std::string> r = jcr::readRegularFile(dir.path() + "/link", mine);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), dir.path() + "/link link a FIFO");
}

// Reads go through the system-call seam: an interrupted read is retried, a failed one named.
TEST(ReadRegularFile, ReadsThroughTheSeam) {
  TempDir dir;
  std::string path = dir.write("file", "hello, world\n");
  static int calls, failWith;
  calls = 0;
  jcr::sys::Calls c = jcr::sys::calls();
  c.read = [](int fd, void* buf, size_t n) -> ssize_t {
    if (++calls == 1) return errno = EINTR, -1;
    if (failWith != 0) return errno = failWith, -1;
    return ::read(fd, buf, std::min<size_t>(n, 3));
  };
  jcr::sys::ScopedCalls seam(c);
  failWith = 0;
  jcr::Result<std::string> r = jcr::readRegularFile(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "hello, world\n");
  EXPECT_GT(calls, 5);
  calls = 0;
  failWith = EIO;
  r = jcr::readRegularFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + path + ": Input/output error");
}

jcr::FileWriter text(std::string_view t) {
  return [t](int fd) { return jcr::writeAll(fd, t); };
}

TEST(ReplaceFile, NewFileWithTheGivenModeAndOwner) {
  TempDir dir;
  std::string path = dir.write("f", std::string(5000, 'o'), 0600);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const bool root = geteuid() == 0;
  jcr::NewFile how;
  how.mode = 02640;  // set-group-ID too: the owner is set first, which would clear it
  if (root) how.uid = 1234, how.gid = 5678;
  mode_t mask = umask(077);
  jcr::Status s = jcr::replaceFile(path, how, text("new\n"));
  umask(mask);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(slurp(path), "new\n") << "whole, no tail of the longer old text";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino) << "a new file, renamed over the old";
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(st.st_uid, root ? 1234u : geteuid());
  EXPECT_EQ(st.st_gid, root ? 5678u : getegid());
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f"});

  // A file that did not exist; the defaults: mode 0644 whatever the umask, the creator's owner.
  std::string fresh = dir.path() + "/fresh";
  mask = umask(077);
  s = jcr::replaceFile(fresh, jcr::NewFile{}, text("x"));
  umask(mask);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(slurp(fresh), "x");
  if (!root) GTEST_SKIP() << "the owner was not changed (needs root)";
}

using testsys::Faults;

// Whatever step fails, the old file stays as it was and no new file is left beside it; the error
// names the step and the new file.
TEST(ReplaceFile, AnyFailureLeavesTheOldFileAndNoNewOne) {
  struct Case {
    const char* name;
    void (*arrange)();
    const char* reason;  // TMP: the new file's name (its template when none was made); PATH
    bool notCreated = false;
    const char* writerError = nullptr;  // the writer fails with this instead of writing
  } cases[] = {
      {"directory full", [] { Faults::mkostempErr = ENOSPC; },
       "create TMP: No space left on device", true},
      {"directory read-only", [] { Faults::mkostempErr = EROFS; },
       "create TMP: Read-only file system", true},
      {"owner cannot be set", [] { Faults::fchownErr = EPERM; },
       "chown TMP to UID:GID: Operation not permitted"},
      {"mode cannot be set", [] { Faults::fchmodErr = EIO; },
       "chmod TMP to 0640: Input/output error"},
      {"disk full", [] { Faults::writeErr = ENOSPC; }, "write TMP: No space left on device"},
      {"the writer fails", [] {}, "write TMP: encoding failed", false, "encoding failed"},
      {"flush fails", [] { Faults::fsyncErr = EIO; }, "fsync TMP: Input/output error"},
      {"rename fails", [] { Faults::renameErr = EXDEV; },
       "rename TMP to PATH: Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string old = "old text\n";
    std::string path = dir.write("f.conf", old);
    jcr::NewFile how;
    how.mode = 0640;
    how.uid = geteuid() + 1;  // some other owner, so that the owner is set
    how.gid = getegid();
    how.sync = true;
    const char* writerError = c.writerError;
    Faults::reset({.writeLimit = 2, .fchownPretends = true});  // short writes all along
    c.arrange();
    bool notCreated = !c.notCreated;
    jcr::Status s;
    {
      jcr::sys::ScopedCalls seam(Faults::table());
      s = jcr::replaceFile(
          path, how,
          [writerError](int fd) -> jcr::Status {
            if (writerError) return jcr::Error::text(writerError);
            return jcr::writeAll(fd, "new text\n");
          },
          &notCreated);
    }
    ASSERT_FALSE(s.ok());
    std::string want = c.reason;
    auto put = [&want](const std::string& from, const std::string& to) {
      if (size_t p = want.find(from); p != std::string::npos) want.replace(p, from.size(), to);
    };
    put("TMP", Faults::lastTemp.empty() ? dir.path() + "/.f.conf.XXXXXX" : Faults::lastTemp);
    put("PATH", path);
    put("UID", std::to_string(how.uid));
    put("GID", std::to_string(how.gid));
    EXPECT_EQ(s.error().message(), want);
    EXPECT_EQ(notCreated, c.notCreated);
    if (c.notCreated) {
      EXPECT_EQ(s.error().errnum(), Faults::mkostempErr);
    }
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f.conf"}) << "no new file left";
  }
}

// The new file is flushed to the disk only when the caller asks.
TEST(ReplaceFile, FlushesOnlyWhenAsked) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "no sync");
    TempDir dir;
    std::string path = dir.path() + "/f";
    jcr::NewFile how;
    how.sync = sync;
    Faults::reset({.writeLimit = 2, .fchownPretends = true});  // short writes all along
    jcr::Status s;
    {
      jcr::sys::ScopedCalls seam(Faults::table());
      s = jcr::replaceFile(path, how, text("abc"));
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(Faults::fsyncCalls, sync ? 1 : 0);
    EXPECT_EQ(slurp(path), "abc");
  }
}

// A symbolic link at the path is replaced by the new file; what it leads to is never written.
TEST(ReplaceFile, ReplacesALinkNotItsTarget) {
  TempDir dir;
  std::string target = dir.write("target", "target text");
  std::string path = dir.path() + "/link";
  ASSERT_EQ(symlink("target", path.c_str()), 0);
  jcr::Status s = jcr::replaceFile(path, jcr::NewFile{}, text("new"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(slurp(target), "target text");
}

// A new file made elsewhere on the same file system: the directory of path never holds it, not
// even while it is written.
TEST(ReplaceFile, NewFileInTheGivenDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/drop.d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "/side").c_str(), 0755), 0);
  std::string path2 = dir.write("drop.d/conf", "old");
  jcr::NewFile how;
  how.tmpDir = dir.path() + "/side";
  std::vector<std::string> whileWritten, sideWhileWritten;
  jcr::Status s = jcr::replaceFile(path2, how, [&](int fd) {
    whileWritten = names(dir.path() + "/drop.d");
    sideWhileWritten = names(dir.path() + "/side");
    return jcr::writeAll(fd, "new");
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(whileWritten, std::vector<std::string>{"conf"});
  ASSERT_EQ(sideWhileWritten.size(), 1u);
  EXPECT_EQ(sideWhileWritten[0].rfind(".conf.", 0), 0u) << sideWhileWritten[0];
  EXPECT_EQ(slurp(path2), "new");
  EXPECT_TRUE(names(dir.path() + "/side").empty());
}

// Devices and FIFOs are written to as they are, never replaced, and never waited on.
TEST(WriteStream, WritesWithoutReplacing) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  alarm(10);
  const struct {
    const char* name;
    std::string path;
    std::string want;  // "" or the error
  } cases[] = {
      {"null device", "/dev/null", ""},
      {"full device", "/dev/full", "write /dev/full: No space left on device"},
      {"FIFO without a reader", fifo, "open " + fifo + ": no process reads the FIFO"},
      {"directory", dir.path(), "open " + dir.path() + ": Is a directory"},
      {"missing", dir.path() + "/none", "open " + dir.path() + "/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    struct stat before {};
    stat(c.path.c_str(), &before);
    jcr::Status s = jcr::writeStream(c.path, "text\n");
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.name;
    struct stat after {};
    stat(c.path.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
  }
  // A FIFO with a reader gets the whole text, however much the pipe holds at once.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string big(1 << 20, 'x');
  std::string got;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(jcr::writeStream(fifo, big) ? 0 : 1);
  fcntl(reader, F_SETFL, 0);
  char buf[65536];
  // Until the whole text came: before the writer opens, a read finds no writer and returns 0.
  while (got.size() < big.size()) {
    ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(reader);
  int status = 0;
  waitpid(pid, &status, 0);
  alarm(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got.size(), big.size());
}

}  // namespace
