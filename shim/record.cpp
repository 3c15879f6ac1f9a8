/*
 * Records the runtime a container's create was handed to, as one file per root and id, so later
 * commands reach the same runtime. Root of the initial user namespace keeps records under /run;
 * any other user keeps them under XDG_RUNTIME_DIR, or has none. A record is written to a temporary
 * name and renamed, so a reader sees a whole record or none. It holds the runtime path, a NUL and
 * the root; readRecord compares that root because file names only hash it. Every directory used
 * must belong to the effective user and be closed to writes by others.
 */
#include "shim/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/base/text.hpp"

namespace jcr {
namespace {

constexpr std::string_view kRootDir = "/run/jentor-container-runtime";
constexpr std::string_view kSubDir = "/containers";

// Whether the process is root of the initial user namespace, whose uid_map maps every id to
// itself.
bool initialRoot() {
  if (::geteuid() != 0) return false;
  int fd = ::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no /proc: no user namespaces to tell apart
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  // One line "0 0 4294967295", the columns padded with blanks.
  buf[n] = '\0';
  char* p = buf;
  unsigned long first = std::strtoul(p, &p, 10);
  unsigned long lower = std::strtoul(p, &p, 10);
  unsigned long count = std::strtoul(p, &p, 10);
  // strtoul skips the blanks: "         0          0 4294967295\n" gives 0, 0, 4294967295 and
  // leaves p at "\n". A rootless map such as "0 1000 1" fails the test.
  return first == 0 && lower == 0 && count == 4294967295UL && std::string_view(p) == "\n";
}

// The file name of a record: the root's FNV-1a hash in hex, "-", the id.
std::string fileName(std::string_view root, std::string_view id) {
  // 64-bit FNV-1a: start from the offset basis, then xor each byte and multiply by the FNV prime.
  uint64_t h = 14695981039346656037ULL;
  for (char c : root) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(16, '0');
  // Written from the last digit, one nibble at a time: h = 0x1f gives "000000000000001f".
  for (int i = 15; i >= 0; --i, h >>= 4) name[static_cast<size_t>(i)] = kHex[h & 15];
  return name + "-" + std::string(id);
}

// Opens dir and checks that it is the user's own and closed to others.
Result<int> openOwnDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::withErrno("open " + dir, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::withErrno("stat " + dir, e);
  }
  // Mode bits 022 are group and other write.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return Error::text(dir + " belongs to uid " + std::to_string(st.st_uid) + " with mode " +
                       std::to_string(st.st_mode & 07777) +
                       " (octal digits as decimal): the runtime records must be in a directory "
                       "of the user's own that no other user can write to; remove it");
  }
  return fd;
}

Status makeDirectory(const std::string& dir) {
  // Makes only the last two levels, for example ".../jentor-container-runtime" and then
  // ".../containers", both 0700; an existing one is kept and its ownership is checked by
  // openOwnDirectory.
  std::string parent = dir.substr(0, dir.rfind('/'));
  for (const std::string& d : {parent, dir})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      return Error::withErrno("mkdir " + d, errno);
  return {};
}

}  // namespace

std::string recordDir() {
  if (initialRoot()) return std::string(kRootDir) + std::string(kSubDir);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || xdg[0] != '/') return {};
  return std::string(xdg) + "/jentor-container-runtime" + std::string(kSubDir);
}

bool recordableId(std::string_view id) {
  // With no "/", ".", ".." or NUL, the id names one file inside the directory; 200 bytes plus the
  // 17 of the hash and "-" stay under the usual 255-byte name limit.
  return !id.empty() && id.size() <= 200 && id != "." && id != ".." &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Status writeRecord(const std::string& dir, std::string_view root, std::string_view id,
                   std::string_view runtimePath) {
  if (Status s = makeDirectory(dir); !s) return s;
  Result<int> d = openOwnDirectory(dir);
  if (!d) return d.error();
  const std::string name = fileName(root, id);
  // The leading "." and the process id keep concurrent writers of one record on separate temporary
  // files.
  const std::string temp = "." + name + "." + std::to_string(::getpid());
  std::string text = std::string(runtimePath) + '\0' + std::string(root);
  Status result;
  int fd = ::openat(*d, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    result = Error::withErrno("create " + dir + "/" + temp, errno);
  } else {
    ssize_t n = ::write(fd, text.data(), text.size());
    int e = errno;
    ::close(fd);
    // A short write has no errno of its own and is reported as ENOSPC.
    if (n != static_cast<ssize_t>(text.size()))
      result = Error::withErrno("write " + dir + "/" + temp, n < 0 ? e : ENOSPC);
    else if (::renameat(*d, temp.c_str(), *d, name.c_str()) != 0)
      result = Error::withErrno("rename " + dir + "/" + temp + " to " + name, errno);
    if (!result.ok()) ::unlinkat(*d, temp.c_str(), 0);
  }
  ::close(*d);
  return result;
}

Result<std::optional<std::string>> readRecord(const std::string& dir, std::string_view root,
                                              std::string_view id) {
  // No directory or an unusable id means no record, not an error, so the caller falls back to the
  // runtimes setting.
  if (dir.empty() || !recordableId(id)) return std::optional<std::string>();
  Result<int> d = openOwnDirectory(dir);
  if (!d) {
    if (d.error().errnum() == ENOENT) return std::optional<std::string>();
    return d.error();
  }
  const std::string name = fileName(root, id);
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO.
  int fd = ::openat(*d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int e = errno;
  ::close(*d);
  if (fd < 0) {
    if (e == ENOENT) return std::optional<std::string>();
    return Error::withErrno("open " + dir + "/" + name, e);
  }
  // One read of at most 8192 bytes; a longer record loses its root's tail, fails the root
  // comparison and counts as absent.
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  e = errno;
  ::close(fd);
  if (n < 0) return Error::withErrno("read " + dir + "/" + name, e);
  std::string_view text(buf, static_cast<size_t>(n));
  size_t nul = text.find('\0');
  // Another root of the same hash, or a record cut short: not this container's.
  if (nul == std::string_view::npos || text.substr(nul + 1) != root || text[0] != '/')
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(text.substr(0, nul)));
}

Status removeRecord(const std::string& dir, std::string_view root, std::string_view id) {
  if (dir.empty() || !recordableId(id)) return {};
  const std::string path = dir + "/" + fileName(root, id);
  // A record already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::withErrno("remove " + path, errno);
  return {};
}

}  // namespace jcr
