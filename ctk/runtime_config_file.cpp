#include "ctk/runtime_config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/file.hpp"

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

// Writes `text` to a new file beside `path` with the given mode and owner, flushes it to the disk
// and renames it to `path`.
Status writeWhole(const std::string& path, std::string_view text, mode_t mode, uid_t uid,
                  gid_t gid) {
  const std::string dir = dirOf(path);
  if (Status s = makeDirs(dir); !s) return s;
  NewFile how;
  how.mode = mode;
  how.uid = uid;
  how.gid = gid;
  how.sync = true;
  bool notCreated = false;
  Status done = replaceFile(
      path, how, [text](int fd) { return writeAll(fd, text); }, &notCreated);
  if (!done && notCreated)
    return Error::withErrno("create a new file in " + dir, done.error().errnum());
  return done;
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
  struct stat st;
  Result<std::string> text = readRegularFile(path, notRegularFile, &st);
  if (!text) {
    if (text.error().errnum() == ENOENT) return f;
    return text.error();
  }
  f.exists = true;
  f.text = std::move(text).value();
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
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
