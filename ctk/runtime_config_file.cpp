#include "ctk/runtime_config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace jcr::ctk {
namespace {

Status makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::text(dir + " exists and is not a directory");
  }
  if (Status s = makeDirs(dir.substr(0, dir.find_last_of('/'))); !s) return s;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::withErrno("create directory " + dir, errno);
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` to a new file beside `path` and renames it to `path`.
Status writeWhole(const std::string& path, std::string_view text, mode_t mode, uid_t uid,
                  gid_t gid) {
  const std::string dir = dirOf(path);
  if (Status s = makeDirs(dir); !s) return s;
  std::string tmp = dir + "/." + path.substr(path.find_last_of('/') + 1) + ".jentor-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::withErrno("create a new file in " + dir, errno);
  auto fail = [&](const std::string& what) {
    Error e = Error::withErrno(what + " " + tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail("set the mode of");
  if ((uid != ::geteuid() || gid != ::getegid()) && ::fchown(fd, uid, gid) != 0)
    return fail("set the owner of");
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    Error e = Error::withErrno("close " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::withErrno("rename " + tmp + " to " + path, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

std::string backupPath(const std::string& path) {
  return path + ".bak";
}

Result<ConfigFile> readConfigFile(const std::string& path) {
  ConfigFile f;
  f.path = path;
  f.uid = ::geteuid();
  f.gid = ::getegid();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return f;
    return Error::withErrno("open " + path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Error::withErrno("stat " + path, errno);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::text(path + " is not a regular file");
  }
  f.exists = true;
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::withErrno("read " + path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    f.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return f;
}

Status replaceConfigFile(const ConfigFile& old, std::string_view text) {
  if (old.exists) {
    if (Status s = writeWhole(backupPath(old.path), old.text, old.mode, old.uid, old.gid); !s)
      return s;
  }
  return writeWhole(old.path, text, old.mode, old.uid, old.gid);
}

Status deleteConfigFile(const ConfigFile& old) {
  if (Status s = writeWhole(backupPath(old.path), old.text, old.mode, old.uid, old.gid); !s)
    return s;
  if (::unlink(old.path.c_str()) != 0) return Error::withErrno("delete " + old.path, errno);
  return {};
}

}  // namespace jcr::ctk
