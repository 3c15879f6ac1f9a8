/*
 * Tests for opening, reading and rewriting a bundle's OCI spec file. They also cover the whole
 * rewriteBundleSpec step. Most tests install a fault table with jcr::sys::ScopedCalls only around
 * the call under test, so the setup and the later checks use real system calls. Faults::reset
 * comes first in each case, then the case's own faults are set. The crash tests fork a child that
 * a call table kills with SIGKILL at a chosen call. The truncation tests also run their work in a
 * forked child, so that a SIGBUS shows up as a failed exit status rather than killing the test
 * binary.
 */
#include "core/oci/bundle.hpp"
#include "core/base/file.hpp"
#include "shim/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/logging.hpp"
#include "core/base/sys.hpp"
#include "core/oci/codec.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sys_faults.hpp"

namespace {

using testfiles::names;
using testfiles::slurp;
using testfiles::TempDir;

// Uses lstat, so a symbolic link gives its own inode, not its target's. If lstat fails, st stays
// zeroed and the result is 0.
ino_t inode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_ino;
}

// Reads the label without following links. Any error, including no label or a label longer than
// 256 bytes, gives "". A stored trailing NUL is kept in the result.
std::string label(const std::string& path) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), "security.selinux", buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

using testsys::Faults;

// Every case runs against both content pairs. One pair shrinks the file and the other grows it, so
// restoring must undo both a truncation and an extension.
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
         // Writes move at most 5 bytes and the third one fails, so 10 bytes of the new text are
         // already on disk when the error comes.
         Faults::shape.writeLimit = 5;
         Faults::writeFailAt = 3;
       },
       "write OCI spec file", "write %s: No space left on device"},
      {"quota after EINTR",
       [] {
         // The first write returns EINTR and is retried; the second then fails with EDQUOT instead
         // of the default error.
         Faults::writeEintrAt = 1;
         Faults::writeFailAt = 2;
         Faults::writeErr = EDQUOT;
       },
       "write OCI spec file", "write %s: Disk quota exceeded"},
      {"write moves nothing", [] { Faults::writeZeroAt = 2, Faults::shape.writeLimit = 4; },
       "write OCI spec file", "write %s: short write"},
  };
  // Each pair is the original bytes and the text to write. The first original is longer than its
  // text and the second is shorter.
  const std::pair<std::string, std::string> contents[] = {
      {"{\n    \"ociVersion\": \"1.1.0\",\n    \"hostname\": \"h\"\n}\n",
       "{\"ociVersion\":\"1.1.0\"}"},
      {"{}", "{\"ociVersion\":\"1.1.0\",\"hostname\":\"a longer text than before\"}"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const auto& [original, text] : contents) {
      // The same case runs twice, so the trace also carries the original's size to tell the runs
      // apart.
      SCOPED_TRACE(std::string(c.name) + " / original of " + std::to_string(original.size()));
      // Written fresh each time, so every run starts from the same bytes whatever the run before
      // it left.
      std::string path = dir.write("config.json", original);
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Clears the previous case's faults before arrange sets this case's. With reads of 7 bytes
      // at most, the read-back of the original loops.
      Faults::reset({.readLimit = 7});  // short reads, to exercise the loop
      c.arrange();
      std::optional<jcr::SpecFileFailure> f;
      {
        // The faults apply only inside this scope, so close and slurp below see the real calls.
        jcr::sys::ScopedCalls seam(Faults::table());
        f = jcr::rewriteInPlace(fd, path, original, text);
      }
      close(fd);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->context, c.context);
      char want[512];
      // Each reason is a format whose %s takes the path.
      snprintf(want, sizeof want, c.reason, path.c_str());
      EXPECT_EQ(f->error.message(), want);
      // Whatever point the failure came at, the file must hold the original bytes again.
      EXPECT_EQ(slurp(path), original);
    }
  }
}

// A successful in-place rewrite to shorter text must cut the old tail. It must also keep the same
// inode and mode.
TEST(RewriteInPlace, ShorterTextLeavesNoTailAndKeepsTheFile) {
  TempDir dir;
  const std::string original = "{\n  \"ociVersion\": \"1.1.0\",\n  \"hostname\": \"x\"\n}\n";
  const std::string text = "{\"ociVersion\":\"1.1.0\",\"hostname\":\"x\"}";
  std::string path = dir.write("config.json", original, 0640);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  Faults::reset({.readLimit = 7});  // short reads, to exercise the loop
  // With 3 bytes per write, the 38-byte text takes 13 writes, and the second of them is
  // interrupted.
  Faults::shape.writeLimit = 3;     // many short writes
  Faults::writeEintrAt = 2;
  {
    jcr::sys::ScopedCalls seam(Faults::table());
    std::optional<jcr::SpecFileFailure> f = jcr::rewriteInPlace(fd, path, original, text);
    // The message after << is built only when the expectation fails, that is when f holds a value,
    // so dereferencing it there is sound.
    EXPECT_FALSE(f.has_value()) << f->context << ": " << f->error.message();
  }
  close(fd);
  EXPECT_EQ(slurp(path), text);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // An unchanged inode shows the file was written in place, not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// 103 bytes at 7 per read take 15 reads, plus the interrupted third one that must be retried.
TEST(ReadAll, ShortReadsAndEintr) {
  TempDir dir;
  std::string text(100, 'x');
  text += "end";
  std::string path = dir.write("f", text);
  int fd = open(path.c_str(), O_RDONLY);
  Faults::reset({.readLimit = 7});  // short reads, to exercise the loop
  Faults::readEintrAt = 3;
  std::string got;
  {
    jcr::sys::ScopedCalls seam(Faults::table());
    ASSERT_TRUE(jcr::readAll(fd, got).ok());
  }
  close(fd);
  EXPECT_EQ(got, text);
}

// The whole file from its start, whatever the descriptor's position, at sizes around a page
// boundary and for an empty file (which cannot be mapped); release and move hand the memory on.
TEST(ReadSpecText, WholeFileFromItsStart) {
  // Sizes 0, 1, 4096 and 4097 sit around a page boundary. Size 0 is covered separately because an
  // empty file cannot be mapped.
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"empty", 0}, {"one byte", 1}, {"one page", 4096}, {"page and a byte", 4097}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string text;
    // A repeating alphabet, so text read from a shifted offset would not compare equal.
    for (size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    jcr::Result<jcr::SpecFile> file = jcr::openSpecFile(dir.write("config.json", text));
    ASSERT_TRUE(file.ok()) << file.error().message();
    // Moves the descriptor to the middle; readSpecText must still return the text from offset 0.
    lseek(file->fd, static_cast<off_t>(c.size / 2), SEEK_SET);
    jcr::Result<jcr::SpecText> got = jcr::readSpecText(*file);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->view(), text);
    // Moving the text must leave the source empty and the destination with the same view.
    jcr::SpecText moved = std::move(*got);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(got->view().empty());
    // After release the view is empty.
    moved.release();
    EXPECT_TRUE(moved.view().empty());
    close(file->fd);
  }
}

// The working directory is entered through a link. The kernel's idea of the cwd is then the real
// directory, while PWD may name the link.
TEST(WorkingDirectory, PwdOnlyWhenItNamesTheSameDirectory) {
  TempDir dir;
  std::string real = dir.path() + "/real";
  std::string link = dir.path() + "/link";
  mkdir(real.c_str(), 0755);
  mkdir((dir.path() + "/other").c_str(), 0755);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // Saved so that PWD can be set back after the cases.
  const char* oldPwd = getenv("PWD");
  std::string savedPwd = oldPwd ? oldPwd : "";
  // From here on, getcwd reports real, not link.
  ASSERT_EQ(chdir(link.c_str()), 0);

  // want is what workingDirectory must return: PWD as given only when it reaches the current
  // directory, and otherwise the real path.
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
  // The pointer in the second case's initializer came from a temporary string that is gone after
  // the array is built. It is replaced with one from other, which lives to the end of the test.
  std::string other = dir.path() + "/other";
  cases[1].pwd = other.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pwd unsets the variable instead of setting it.
    if (c.pwd)
      setenv("PWD", c.pwd, 1);
    else
      unsetenv("PWD");
    jcr::Result<std::string> wd = jcr::workingDirectory();
    ASSERT_TRUE(wd.ok()) << wd.error().message();
    EXPECT_EQ(*wd, c.want);
  }
  // Restores both the cwd and PWD, since later tests in the same process depend on them.
  ASSERT_EQ(chdir(old), 0);
  setenv("PWD", savedPwd.c_str(), 1);
}

// Each rejected kind gives "open PATH: " and a description. A link is described together with its
// target's kind.
TEST(OpenSpecFile, RefusesAnythingButARegularFile) {
  TempDir dir;
  const std::string& d = dir.path();
  // Creates the FIFO, directory, socket and links named in the cases. It returns a descriptor,
  // negative on failure, that is closed after the cases.
  int sock = testfiles::makeOtherKinds(d, {"fifo", "dir", "/dev/zero", "missing"});
  ASSERT_GE(sock, 0);
  struct Case {
    const char* name;
    std::string path;
    const char* what;  // nullptr: the open's own error
  } cases[] = {
      {"FIFO with no writer", d + "/fifo", "a FIFO, not a regular file"},
      {"link to a FIFO", d + "/link-fifo", "a symbolic link to a FIFO, not a regular file"},
      {"directory", d + "/dir", "a directory, not a regular file"},
      {"link to a directory", d + "/link-dir",
       "a symbolic link to a directory, not a regular file"},
      {"link to an endless device", d + "/link-zero",
       "a symbolic link to a character device, not a regular file"},
      {"character device", "/dev/null", "a character device, not a regular file"},
      {"socket", d + "/sock", "a socket, not a regular file"},
      {"dangling link", d + "/link-missing", "No such file or directory"},
  };
  // A FIFO with no writer would block a plain read-only open, so this loop also shows that the
  // open returns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jcr::Result<jcr::SpecFile> f = jcr::openSpecFile(c.path);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "open " + c.path + ": " + c.what);
  }
  close(sock);

  // A link to a regular file is accepted. isLink is set, and st describes the target, as its inode
  // shows.
  std::string target = dir.write("target.json", "{}");
  ASSERT_EQ(symlink("target.json", (d + "/link-file").c_str()), 0);
  jcr::Result<jcr::SpecFile> f = jcr::openSpecFile(d + "/link-file");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(f->isLink);
  EXPECT_EQ(f->st.st_ino, inode(target));
  std::string text;
  EXPECT_TRUE(jcr::readAll(f->fd, text).ok());
  EXPECT_EQ(text, "{}");
  close(f->fd);
}

// config.json as an engine leaves it: owner, mode and (where the file system keeps one) a label.
struct Original {
  // Holds the text an engine would have written, and the path of the file holding it.
  std::string text = "{\n  \"ociVersion\": \"1.1.0\"\n}\n";
  // Members are initialised in declaration order, so path can be written from text only because it
  // comes after it.
  std::string path;  // after text, which it is written from
  // 02640 is the set-group-ID bit plus rw-r-----, so the test sees whether the special bit
  // survives a replace.
  mode_t mode = 02640;
  bool chowned = false;  // given an owner other than the test's (needs root)
  bool labelled = false;
  static constexpr const char* kLabel = "system_u:object_r:container_file_t:s0";

  explicit Original(const TempDir& dir) : path(dir.write("config.json", text)) {
    chmod(path.c_str(), mode);  // after the write: set-group-ID survives only a chmod by root
    // Changing the owner needs root. chowned records whether it happened, so later checks and
    // skips depend on it.
    chowned = geteuid() == 0 && chown(path.c_str(), 1234, 5678) == 0;
    // Sets the mode again after the owner change, so it is still 02640.
    if (chowned) chmod(path.c_str(), mode);
    // The label is stored with its trailing NUL (strlen plus one). labelled is false where the
    // file system or the caller's rights refuse it.
    labelled = setxattr(path.c_str(), "security.selinux", kLabel, strlen(kLabel) + 1, 0) == 0;
  }
};

// A replace must leave a new file, with a new inode, holding the text, and no temporary file
// beside it. The file keeps the original's mode, and its owner and label where they could be set
// up.
TEST(ReplaceSpecFile, NewFileWithTheOriginalsOwnerModeAndLabel) {
  TempDir dir;
  Original o(dir);
  ino_t before = inode(o.path);
  const std::string text = "{\"ociVersion\":\"1.1.0\",\"hostname\":\"new\"}";
  jcr::Result<jcr::SpecFile> f = jcr::openSpecFile(o.path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::optional<jcr::SpecFileFailure> failed = jcr::replaceSpecFile(*f, o.path, text);
  close(f->fd);
  ASSERT_FALSE(failed.has_value()) << failed->context << ": " << failed->error.message();
  EXPECT_EQ(slurp(o.path), text);
  EXPECT_NE(inode(o.path), before) << "replaced, not rewritten in place";
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config.json"});
  struct stat st;
  ASSERT_EQ(stat(o.path.c_str(), &st), 0);
  // The 07777 mask keeps the set-group-ID bit in the comparison.
  EXPECT_EQ(st.st_mode & 07777, o.mode);
  if (o.chowned) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  if (o.labelled) {
    EXPECT_EQ(label(o.path), std::string(Original::kLabel) + '\0');
  }
  // The checks above have already run; the skip only reports which parts this environment could
  // not cover.
  if (!o.chowned || !o.labelled) {
    GTEST_SKIP() << "owner kept: " << o.chowned << ", label kept: " << o.labelled
                 << " (needs root and a file system that keeps security labels)";
  }
}

// Each failure during a replace must leave the original file with the same bytes and inode, and no
// new file behind.
TEST(ReplaceSpecFile, FailuresRemoveTheNewFileAndLeaveTheOriginal) {
  struct Case {
    const char* name;
    void (*arrange)();
    const char* reason;  // TMP: the new file's name (its template when none was made); PATH
    bool needsOwner = false, needsLabel = false;
  } cases[] = {
      {"no room for another file", [] { Faults::mkostempErr = ENOSPC; },
       "create TMP: No space left on device"},
      {"out of descriptors", [] { Faults::mkostempErr = EMFILE; },
       "create TMP: Too many open files"},
      {"owner cannot be kept", [] { Faults::fchownErr = EPERM; },
       "chown TMP to 1234:5678: Operation not permitted", true},
      {"mode cannot be set", [] { Faults::fchmodErr = EIO; },
       "chmod TMP to 2640: Input/output error"},
      {"label cannot be read", [] { Faults::fgetxattrErr = EACCES; },
       "read the security.selinux label of config.json: Permission denied"},
      {"label cannot be set", [] { Faults::fsetxattrErr = ENOTSUP; },
       "set the security.selinux label of TMP: Operation not supported", false, true},
      {"disk full half-way",
       [] {
         Faults::shape.writeLimit = 5;
         Faults::writeFailAt = 3;
       },
       "write TMP: No space left on device"},
      {"quota", [] { Faults::writeFailAt = 1, Faults::writeErr = EDQUOT; },
       "write TMP: Disk quota exceeded"},
      {"write moves nothing", [] { Faults::writeZeroAt = 1; }, "write TMP: short write"},
      {"rename fails", [] { Faults::renameErr = EXDEV; },
       "rename TMP to PATH: Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Original o(dir);
    // Cases that need an owner or label the environment could not give are left out without a
    // failure.
    if ((c.needsOwner && !o.chowned) || (c.needsLabel && !o.labelled)) continue;
    ino_t before = inode(o.path);
    jcr::Result<jcr::SpecFile> f = jcr::openSpecFile(o.path);
    ASSERT_TRUE(f.ok()) << f.error().message();
    Faults::reset({.readLimit = 7});  // short reads, to exercise the loop
    c.arrange();
    std::optional<jcr::SpecFileFailure> failed;
    {
      jcr::sys::ScopedCalls seam(Faults::table());
      failed = jcr::replaceSpecFile(*f, o.path, "{\"ociVersion\":\"1.1.0\"}");
    }
    close(f->fd);
    ASSERT_TRUE(failed.has_value());
    // Every failure of a replace is reported under the same context; only the error message tells
    // the step.
    EXPECT_EQ(failed->context, "write OCI spec file");
    std::string want = c.reason;
    // lastTemp is the name the fault layer saw created. When creation failed there is none, and
    // the message names the mkostemp template instead.
    std::string tmp =
        Faults::lastTemp.empty() ? dir.path() + "/.config.json.XXXXXX" : Faults::lastTemp;
    // Fills each placeholder once: TMP with the temporary name and PATH with the spec file's path.
    if (size_t p = want.find("TMP"); p != std::string::npos) want.replace(p, 3, tmp);
    if (size_t p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, o.path);
    EXPECT_EQ(failed->error.message(), want);
    EXPECT_EQ(slurp(o.path), o.text);
    EXPECT_EQ(inode(o.path), before);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config.json"});
  }
}

// When config.json is a link, the replace puts a regular file in its place with the target's mode
// 0600. The target keeps its bytes and no temporary file is left.
TEST(ReplaceSpecFile, LinkIsReplacedItsTargetNeverWritten) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/elsewhere").c_str(), 0755), 0);
  const std::string original = "{\"ociVersion\": \"1.0.0\"}";
  std::string target = dir.write("elsewhere/target.json", original, 0600);
  std::string path = dir.path() + "/config.json";
  ASSERT_EQ(symlink("elsewhere/target.json", path.c_str()), 0);
  jcr::Result<jcr::SpecFile> f = jcr::openSpecFile(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::optional<jcr::SpecFileFailure> failed = jcr::replaceSpecFile(*f, path, "{}");
  close(f->fd);
  ASSERT_FALSE(failed.has_value()) << failed->error.message();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 0600 comes from the target, since the link's own mode bits are not what is copied.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the target's mode";
  EXPECT_EQ(slurp(path), "{}");
  EXPECT_EQ(slurp(target), original);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"config.json", "elsewhere"}));
}

// When the temporary file cannot be created with EROFS, EACCES or EPERM, a plain file is rewritten
// in place instead. A link is neither replaced nor written through; its target keeps its bytes.
TEST(ReplaceSpecFile, UnwritableDirectoryRewritesInPlaceButNeverThroughALink) {
  const std::string original = "{\n  \"ociVersion\": \"1.1.0\"\n}\n";
  const std::string text = "{\"ociVersion\":\"1.1.0\",\"hostname\":\"h\"}";
  for (int err : {EROFS, EACCES, EPERM}) {
    for (bool link : {false, true}) {
      SCOPED_TRACE(std::string(strerror(err)) + (link ? ", config.json a link" : ""));
      TempDir dir;
      std::string target = dir.write(link ? "target.json" : "config.json", original);
      std::string path = dir.path() + "/config.json";
      if (link) {
        ASSERT_EQ(symlink("target.json", path.c_str()), 0);
      }
      ino_t before = inode(path);
      jcr::Result<jcr::SpecFile> f = jcr::openSpecFile(path);
      ASSERT_TRUE(f.ok()) << f.error().message();
      Faults::reset({.readLimit = 7});  // short reads, to exercise the loop
      Faults::mkostempErr = err;
      std::optional<jcr::SpecFileFailure> failed;
      {
        jcr::sys::ScopedCalls seam(Faults::table());
        failed = jcr::replaceSpecFile(*f, path, text);
      }
      close(f->fd);
      // Both paths keep the inode. For a link, lstat here reads the link itself.
      EXPECT_EQ(inode(path), before);
      if (!link) {
        EXPECT_FALSE(failed.has_value()) << failed->error.message();
        EXPECT_EQ(slurp(path), text);
        continue;
      }
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->context, "write OCI spec file");
      EXPECT_EQ(failed->error.message(),
                "create " + dir.path() + "/.config.json.XXXXXX: " + strerror(err) + "; " + path +
                    " is a symbolic link, so it can be neither replaced nor written through; "
                    "check that the bundle directory is writable");
      EXPECT_EQ(slurp(target), original);
    }
  }
}

// Ends the process with SIGKILL instead of making the n-th call through the seam (from 1); reads
// and writes move at most 4 KB each, so that a rewrite passes many such points.
struct Killer {
  // at is the call to die at, counted from 1, and calls is the running count. Both are static
  // because the captureless lambdas below turn into plain function pointers that cannot carry
  // state.
  static inline int at, calls;
  static void tick() {
    // SIGKILL cannot be caught or handled, so the process stops with no cleanup, like an abrupt
    // death.
    if (++calls == at) raise(SIGKILL);
  }
  static jcr::sys::Calls table() {
    jcr::sys::Calls c;
    c.read = [](int fd, void* b, size_t n) {
      // The comma operator counts the call first; the real read then moves at most 4096 bytes.
      return tick(), ::read(fd, b, std::min<size_t>(n, 4096));
    };
    c.write = [](int fd, const void* b, size_t n) {
      return tick(), ::write(fd, b, std::min<size_t>(n, 4096));
    };
    c.ftruncate = [](int fd, off_t l) { return tick(), ::ftruncate(fd, l); };
    c.lseek = [](int fd, off_t o, int w) { return tick(), ::lseek(fd, o, w); };
    c.mkostemp = [](char* t, int fl) { return tick(), ::mkostemp(t, fl); };
    c.fchown = [](int fd, uid_t u, gid_t g) { return tick(), ::fchown(fd, u, g); };
    c.fchmod = [](int fd, mode_t m) { return tick(), ::fchmod(fd, m); };
    c.fgetxattr = [](int fd, const char* n, void* v, size_t s) {
      return tick(), ::fgetxattr(fd, n, v, s);
    };
    c.fsetxattr = [](int fd, const char* n, const void* v, size_t s, int fl) {
      return tick(), ::fsetxattr(fd, n, v, s, fl);
    };
    c.fsync = [](int fd) { return tick(), ::fsync(fd); };
    c.rename = [](const char* a, const char* b) { return tick(), ::rename(a, b); };
    c.unlink = [](const char* p) { return tick(), ::unlink(p); };
    return c;
  }
};

// The child is killed at call 1, then 2, and so on until a run finishes. After every kill,
// config.json must be exactly the old text or exactly the new one.
TEST(RewriteBundleSpec, KilledAtAnyCallLeavesTheOldOrTheNewFileWhole) {
  TempDir dir;
  std::string original = "{\n  \"ociVersion\": \"1.1.0\",\n  \"annotations\": {\n";
  // About 120 KB of annotations, so with 4 KB per write a rewrite passes dozens of kill points.
  for (int i = 0; i < 4000; ++i) {
    original += "    \"key" + std::to_string(i) + "\": \"value " + std::to_string(i) + "\",\n";
  }
  original += "    \"last\": \"\"\n  }\n}\n";
  jcr::Result<oci::Spec> spec = oci::decode(original);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  jcr::Result<std::string> want = oci::encode(*spec);
  ASSERT_TRUE(want.ok());
  // The compact form differs from the original, so a finished rewrite can be told apart from an
  // untouched file.
  ASSERT_NE(*want, original);
  std::string path = dir.write("config.json", original);

  int killed = 0, leftovers = 0;
  for (int at = 1;; ++at) {
    // A bound, so a rewrite that never finishes ends the test instead of looping on.
    ASSERT_LT(at, 1000) << "the rewrite never finished";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Killer::at = at;
      // Installed directly rather than scoped, because the child exits right after the call.
      jcr::sys::calls() = Killer::table();
      // Exit status 0 means rewriteBundleSpec reported no failure.
      _exit(jcr::rewriteBundleSpec(dir.path()).has_value() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string now = slurp(path);
    // A new file left by a kill between its creation and the rename is recognisable by its name.
    for (const std::string& n : names(dir.path())) {
      if (n == "config.json") continue;
      // 19 is the 13 characters of ".config.json." plus the 6 that mkostemp puts in place of
      // XXXXXX.
      EXPECT_TRUE(n.size() == 19 && n.starts_with(".config.json.")) << n;
      ++leftovers;
      unlink((dir.path() + "/" + n).c_str());
    }
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      // When the run finishes, fewer than at calls were made, so at - 1 is an upper bound on the
      // calls it took.
      EXPECT_EQ(now, *want) << "finished after " << at - 1 << " calls";
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ++killed;
    ASSERT_TRUE(now == original || now == *want)
        << "killed at call " << at << ": " << now.size() << " bytes";
    // Puts the original back after a kill that came after the rename, so the next run starts from
    // the same text.
    if (now != original) dir.write("config.json", original);
  }
  // 20 is a floor: the 4 KB writes of this file alone pass more kill points than that.
  EXPECT_GT(killed, 20) << "the writes alone pass more points than that";
  EXPECT_GT(leftovers, 0);
}

// The rewrite as a whole, on specs that ask for no device (the library is not involved).
class RewriteBundle : public ::testing::Test {
 protected:
  // Returns the log lines captured by log_ during the test.
  std::vector<std::string> logMessages() const { return log_.messages(); }
  TempDir dir_;
  testlog::LogCapture log_;
};

// Failures when opening or decoding must leave config.json as it was, or absent, and report the
// matching context.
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
    // Removes any earlier case's file, so the missing case really has none.
    unlink(path.c_str());
    if (c.content) dir_.write("config.json", c.content);
    std::optional<jcr::StepFailure> f = jcr::rewriteBundleSpec(dir_.path());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->context, c.context);
    if (c.content) {
      EXPECT_EQ(slurp(path), c.content);
    } else {
      EXPECT_EQ(f->error.message(), "open " + path + ": No such file or directory");
      // A failed open must not have created the file as a side effect.
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file may be created";
    }
  }
}

// config.json cut short by another process while the create reads it (its text is a mapping of the
// file): an error exit "read OCI spec file", never SIGBUS, and the file as the other process left
// it. The cut comes before the decode (it reads the text) or as the new file is made (the encode
// then reads the model's strings from the text). Each case runs in a child process, so that a
// SIGBUS shows as a failure here.
struct CutCase {
  // cutTo is the size the file is cut to. beforeDecode chooses whether the cut comes before the
  // decode or just before the temporary file is created.
  const char* name;
  off_t cutTo;
  bool beforeDecode;
};

// Test listings show the case's name.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class CutShort : public ::testing::TestWithParam<CutCase> {
 public:
  // Kept static because cutThenMkostemp goes into the call table as a plain function and has no
  // other way to reach them.
  static inline std::string path;
  static inline off_t cutTo;
  static int cutThenMkostemp(char* tmpl, int flags) {
    // Cuts the file just before the temporary file is made, which is after the decode. If truncate
    // fails, -1 is returned with truncate's errno.
    if (::truncate(path.c_str(), cutTo) != 0) return -1;
    return ::mkostemp(tmpl, flags);
  }
};

TEST_P(CutShort, ErrorExitNeverASignal) {
  const CutCase& c = GetParam();
  TempDir dir;
  // Three pages of strings, each borrowed by the model from the mapping.
  std::string text = R"({"ociVersion":"1.1.0","process":{"env":[")" + std::string(4000, 'a') +
                     R"(",")" + std::string(4000, 'b') + R"(",")" + std::string(4000, 'c') +
                     R"("]}})";
  // About 12 KB, so the cut points at 10, 5000 and 9000 fall in the first, second and third pages.
  path = dir.write("config.json", text);
  cutTo = c.cutTo;
  // The child sends its result string through the pipe; the parent only learns from the exit
  // status whether a signal ended it.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    std::string got;
    if (c.beforeDecode) {
      jcr::Result<jcr::SpecFile> file = jcr::openSpecFile(path);
      // A failed open carries its error into t, and t is then false.
      jcr::Result<jcr::SpecText> t = file ? jcr::readSpecText(*file) : file.error();
      if (t) {
        (void)::truncate(path.c_str(), cutTo);
        (void)oci::decodeBorrowing(t->view());
        // intact compares the file's size now with its size when it was opened.
        jcr::Status s = t->intact();
        got = s ? "intact" : "read OCI spec file|" + s.error().message();
      }
    } else {
      // Starts from the calls now in force and replaces only mkostemp.
      jcr::sys::Calls calls = jcr::sys::calls();
      calls.mkostemp = cutThenMkostemp;
      jcr::sys::ScopedCalls seam(calls);
      std::optional<jcr::StepFailure> f = jcr::rewriteBundleSpec(dir.path());
      got = f ? f->context + "|" + f->error.message() : "written";
    }
    (void)!write(pipeFds[1], got.data(), got.size());
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's shutdown.
    _exit(0);
  }
  close(pipeFds[1]);
  std::string got;
  char buf[4096];
  // The parent closed its write end, so read returns 0 once the child exits.
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  // The rewrite path puts "read PATH: " before the size message; the direct intact check does not.
  const std::string want =
      "read OCI spec file|" + std::string(c.beforeDecode ? "" : "read " + path + ": ") +
      "the file was cut short or changed its size while it was read (" +
      std::to_string(text.size()) + " bytes when opened, " + std::to_string(c.cutTo) + " now)";
  // Only the prefix is compared, so anything the message adds after it is allowed.
  EXPECT_EQ(got.substr(0, want.size()), want) << got;
  // The file must stay as the cut left it, with nothing restored over it.
  EXPECT_EQ(slurp(path), text.substr(0, static_cast<size_t>(c.cutTo)))
      << "the file as the other process left it";
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config.json"}) << "no file left over";
}

// Cuts in the first and second pages, and to nothing, before the decode; cuts in the first and
// third pages as the new file is made.
INSTANTIATE_TEST_SUITE_P(Bundle, CutShort,
                         ::testing::Values(CutCase{"DecodeCutInFirstPage", 10, true},
                                           CutCase{"DecodeCutInSecondPage", 5000, true},
                                           CutCase{"DecodeCutToNothing", 0, true},
                                           CutCase{"EncodeCutInFirstPage", 10, false},
                                           CutCase{"EncodeCutInThirdPage", 9000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RewriteBundle, RewritesCompactWithoutDevices) {
  const std::string original =
      "{\n    \"ociVersion\": \"1.1.0\",\n    \"process\": {\n        \"user\": {\"uid\": 0, "
      "\"gid\": 0},\n        \"cwd\": \"/\",\n        \"env\": [\n            \"A=1\"\n        "
      "]\n    },\n    \"annotations\": {\n        \"k\": \"<\"\n    },\n    \"laterMember\": "
      "1\n}\n";
  std::string path = dir_.write("config.json", original);
  // The trailing slash is kept when the file path is built, which is why the log below shows two
  // slashes.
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
  EXPECT_NE(text.find("\\u003c"), std::string::npos);
  EXPECT_EQ(logMessages(),
            std::vector<std::string>{"Using bundle file: " + dir_.path() + "//config.json"});
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"config.json"}) << "no file left over";
}

TEST_F(RewriteBundle, EmptyBundlePathUsesWorkingDirectory) {
  dir_.write("config.json", "{\"ociVersion\": \"1.1.0\"}");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // PWD names the directory just entered, so workingDirectory can use it.
  setenv("PWD", dir_.path().c_str(), 1);
  std::optional<jcr::StepFailure> f = jcr::rewriteBundleSpec("");
  // Restored before the assertion, so a failure does not leave the process in the temporary
  // directory.
  ASSERT_EQ(chdir(old), 0);
  setenv("PWD", old, 1);
  ASSERT_FALSE(f.has_value()) << f->context << ": " << f->error.message();
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{
                "Bundle dirrectory path is empty, using working directory: " + dir_.path(),
                "Using bundle file: " + dir_.path() + "/config.json"}));
}

}  // namespace
