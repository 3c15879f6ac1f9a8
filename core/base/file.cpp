/*
 * Opens, reads and replaces whole files, sending the system calls that tests make fail through
 * sys::calls(). Reading goes through openRegularFile, which refuses anything but a regular file
 * both before and after the open, then readRegularFile, which caps the size and drains the
 * descriptor with readAll. Replacement goes through replaceFile: mkostemp makes a uniquely named
 * new file, fill gives it owner, mode, label and content and optionally syncs it, and the file is
 * then closed and renamed over the target or unlinked on failure. followLinks gives the name to
 * replace when a link must be kept.
 */
#include "core/base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/sys.hpp"

namespace jcr {
namespace {

constexpr const char* kLabel = "security.selinux";

// Gives the new file the owner, mode and label asked for, then its content; flushes it if asked.
Status fill(int fd, const std::string& tmp, const NewFile& how, const FileWriter& write) {
  struct stat now;
  // The current owner, so that fchown can be skipped when the file already has the requested ids.
  if (::fstat(fd, &now) != 0) return Error::withErrno("stat " + tmp, errno);
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  const auto keep = [](auto want, auto have) { return want == decltype(want)(-1) || want == have; };
  // keep treats -1 (cast to the id's type) as "leave alone", so fchown runs only when a requested
  // id differs: uid -1 and gid 0 on a file already of group 0 makes no call.
  if (!(keep(how.uid, now.st_uid) && keep(how.gid, now.st_gid)) &&
      sys::calls().fchown(fd, how.uid, how.gid) != 0) {
    return Error::withErrno(
        "chown " + tmp + " to " + std::to_string(how.uid) + ":" + std::to_string(how.gid), errno);
  }
  // Only the permission, set-ID and sticky bits: a mode such as 0100644 becomes 0644.
  const mode_t mode = how.mode & 07777;
  if (sys::calls().fchmod(fd, mode) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    return Error::withErrno("chmod " + tmp + " to " + octal, errno);
  }
  if (how.labelFrom >= 0) {
    char label[4096];
    ssize_t n = sys::calls().fgetxattr(how.labelFrom, kLabel, label, sizeof label);
    // ENODATA (the source has no label) and ENOTSUP (its file system keeps none) leave the new
    // file unlabelled instead of failing; n stays negative, so the set below is skipped.
    if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
      return Error::withErrno(std::string("read the ") + kLabel + " label of " + how.labelName,
                              errno);
    }
    if (n >= 0 && sys::calls().fsetxattr(fd, kLabel, label, static_cast<size_t>(n), 0) != 0) {
      return Error::withErrno(std::string("set the ") + kLabel + " label of " + tmp, errno);
    }
  }
  if (Status s = write(fd); !s) return Error::text("write " + tmp + ": " + s.error().message());
  if (how.sync && sys::calls().fsync(fd) != 0) return Error::withErrno("fsync " + tmp, errno);
  return {};
}

}  // namespace

// Regular files, and symbolic links given an lstat mode, fall to the default text.
const char* fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

Status makeDirectories(const std::string& dir) {
  // Ends the recursion for an absolute path: "/srv/a/b" tries "/srv/a", then "/srv", then "",
  // which succeeds at once, so parents are made before children.
  if (dir.empty() || dir == "/") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::text(dir + " exists and is not a directory");
  }
  if (Status s = makeDirectories(dir.substr(0, dir.find_last_of('/'))); !s) return s;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};  // made by another process meanwhile
    return Error::withErrno("create directory " + dir, errno);
  }
  // The mode given to mkdir is reduced by the umask; chmod sets it exactly.
  if (::chmod(dir.c_str(), 0755) != 0) return Error::withErrno("chmod 0755 " + dir, errno);
  return {};
}

// Appends to out without clearing it and retries reads that a signal interrupted; a read of zero
// bytes ends the loop.
Status readAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = sys::calls().read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

// Each partial write drops what went out and retries the rest: of 10 bytes, a first write of 4
// leaves 6 for the next call.
Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = sys::calls().write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    if (n == 0) return Error::text("short write");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error notRegularFile(const std::string& path, bool isLink, mode_t mode) {
  return Error::text(path + " is not a regular file: it is " +
                     (isLink ? "a symbolic link to " : "") + fileKind(mode));
}

Result<RegularFile> openRegularFile(const std::string& path, int flags,
                                    NotRegularError notRegular) {
  RegularFile f;
  struct stat st;
  f.isLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  // Checked before the open as well as after it: opening a device can have effects of its own.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return notRegular(path, f.isLink, st.st_mode);
  }
  // O_NONBLOCK keeps the open of a FIFO or device from waiting; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  f.fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return Error::withErrno("open " + path, errno);
  if (::fstat(f.fd, &f.st) != 0) {
    int err = errno;
    ::close(f.fd);
    return Error::withErrno("stat " + path, err);
  }
  if (!S_ISREG(f.st.st_mode)) {  // swapped between the check and the open
    ::close(f.fd);
    return notRegular(path, f.isLink, f.st.st_mode);
  }
  return f;
}

Result<std::string> readRegularFile(const std::string& path, NotRegularError notRegular,
                                    struct stat* st, size_t maxBytes) {
  Result<RegularFile> f = openRegularFile(path, O_RDONLY, notRegular);
  if (!f) return f.error();
  const Error tooBig = Error::text("read " + path + ": the file holds more than " +
                                   std::to_string(maxBytes) + " bytes");
  if (static_cast<uintmax_t>(f->st.st_size) > maxBytes) {
    ::close(f->fd);
    return tooBig;
  }
  std::string text;
  // Room for the whole file at once: growing chunk by chunk would reserve up to twice its size.
  if (f->st.st_size > 0) text.reserve(static_cast<size_t>(f->st.st_size));
  Status s = readAll(f->fd, text);
  ::close(f->fd);
  if (!s) return Error::text("read " + path + ": " + s.error().message());
  // The file may have grown between the fstat and the end of the read; *st is written only on
  // success.
  if (text.size() > maxBytes) return tooBig;
  if (st != nullptr) *st = f->st;
  return text;
}

Result<std::string> followLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string at = path;
  // Passes 0 to 40: a chain of 40 links resolves, and a 41st link in a row reaches the error
  // below.
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (i == 0) return at;
      // The target's directory as the system names it, without the links' "..".
      const size_t slash = at.find_last_of('/');
      const std::string dir = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : at.substr(0, slash);
      // For "/etc/../b/c", the directory "/etc/../b" resolves to "/b", giving "/b/c"; when the
      // directory cannot be resolved, at comes back as it stands.
      char* real = ::realpath(dir.c_str(), nullptr);
      if (real == nullptr) return at;
      std::string out = real;
      std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
      return (out == "/" ? "" : out) + "/" + at.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return Error::withErrno("read the symbolic link " + at, errno);
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return Error::text("the symbolic link " + at + " is empty");
    // A relative target is taken from the link's directory: link "/etc/a" to "../b/c" gives
    // "/etc/../b/c". A link name without a slash keeps its target unchanged.
    if (target.front() != '/') {
      size_t slash = at.find_last_of('/');
      if (slash != std::string::npos) target = at.substr(0, slash + 1) + target;
    }
    at = std::move(target);
  }
  return Error::text(path + ": more than " + std::to_string(kMaxLinks) +
                     " symbolic links in a row (a loop?)");
}

Status replaceFile(const std::string& path, const NewFile& how, const FileWriter& write,
                   bool* notCreated) {
  if (notCreated != nullptr) *notCreated = false;
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // "/etc/cdi/x.json" gives "/etc/cdi/.x.json.XXXXXX" and "/x" gives "/.x.XXXXXX"; a bare "x"
  // gives "./.x.XXXXXX", since npos + 1 wraps to 0 and keeps the whole name.
  const std::string tmpl = (!how.tmpDir.empty() ? how.tmpDir
                            : slash == 0        ? std::string()
                                                : dir) +
                           "/." + path.substr(slash + 1) + ".XXXXXX";
  std::string tmp = tmpl;
  int fd = sys::calls().mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (notCreated != nullptr) *notCreated = true;
    return Error::withErrno("create " + tmpl, errno);
  }
  Status done = fill(fd, tmp, how, write);
  // The descriptor is always closed, but its error counts only if no earlier step failed, so the
  // first failure is the one reported.
  if (::close(fd) != 0 && done) done = Error::withErrno("close " + tmp, errno);
  if (done && sys::calls().rename(tmp.c_str(), path.c_str()) != 0) {
    done = Error::withErrno("rename " + tmp + " to " + path, errno);
  }
  // Reached for every failure after the create, a failed rename included; a failing unlink is
  // ignored.
  if (!done) (void)sys::calls().unlink(tmp.c_str());
  return done;
}

Status writeStream(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    // A nonblocking write-only open of a FIFO without a reader fails with ENXIO; the stat confirms
    // a FIFO before the error says so.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return Error::text("open " + path + ": no process reads the FIFO");
    }
    return Error::withErrno("open " + path, err);
  }
  // Opened without waiting; written with waiting, as a reader of a FIFO may be slow.
  Status s = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0
                 ? writeAll(fd, text)
                 : Error::fromErrno(errno);
  if (::close(fd) != 0 && s) s = Error::fromErrno(errno);
  if (!s) return Error::text("write " + path + ": " + s.error().message());
  return {};
}

}  // namespace jcr
