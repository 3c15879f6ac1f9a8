/*
 * Locks, reads, backs up and replaces or deletes an engine configuration file. The side files
 * share one side directory derived from the target's path: the lock, the FILE.bak copy and the
 * temporary file that replaceFile renames into place. Callers take lockConfigFile, then
 * readConfigFile, then replaceConfigFile or deleteConfigFile. The ConfigFile read carries the old
 * text, mode and owner on to both the backup and the new file.
 */
#include "ctk/runtime_config_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/file.hpp"

namespace jcr::ctk {
namespace {

// "." for a bare name, "/" for "/x", else everything before the last slash
// ("/etc/docker/daemon.json" gives "/etc/docker").
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  // With no slash, npos + 1 wraps to 0 and the whole path is returned.
  return path.substr(path.find_last_of('/') + 1);
}

// Writes `text` to a new file in sideDirectory(target) with the given mode and owner, flushes it
// to the disk and renames it to `path`.
Status writeWhole(const std::string& target, const std::string& path, std::string_view text,
                  mode_t mode, uid_t uid, gid_t gid) {
  const std::string dir = sideDirectory(target);
  // Both the destination's directory and the side directory are created, since either may be
  // missing on a first configuration or a first backup.
  if (Status s = makeDirectories(dirOf(path)); !s) return s;
  if (Status s = makeDirectories(dir); !s) return s;
  NewFile how;
  how.tmpDir = dir;
  how.mode = mode;
  how.uid = uid;
  how.gid = gid;
  how.sync = true;
  bool notCreated = false;
  Status done = replaceFile(
      path, how, [text](int fd) { return writeAll(fd, text); }, &notCreated);
  // When the temporary file was never created, the error names the side directory, where creation
  // failed.
  if (!done && notCreated)
    return Error::withErrno("create a new file in " + dir, done.error().errnum());
  return done;
}

}  // namespace

std::string sideDirectory(const std::string& path) {
  const std::string dir = dirOf(path);
  // The outermost directory named *.d: CRI-O reads its subdirectories too, so a side directory
  // within it would be read as well.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const size_t stop = end == std::string::npos ? dir.size() : end;
    if (std::string_view(dir).substr(0, stop).ends_with(".d"))
      return dir.substr(0, stop) + ".jentor-backup" + dir.substr(stop);
    if (end == std::string::npos) return dir;
  }
}

std::string backupPath(const std::string& path) {
  return sideDirectory(path) + "/" + baseOf(path) + ".bak";
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ConfigLock> lockConfigFile(const std::string& path) {
  const std::string dir = sideDirectory(path);
  if (Status s = makeDirectories(dir); !s) return s.error();
  const std::string lockPath = dir + "/." + baseOf(path) + ".lock";
  ConfigLock lock;
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link; O_NONBLOCK affects only
  // the open, since flock without LOCK_NB still waits.
  lock.fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock.fd_ < 0) return Error::withErrno("open the lock file " + lockPath, errno);
  // Blocks until another run releases the lock; an interrupting signal only restarts the wait.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::withErrno("lock " + lockPath, errno);
  }
  return lock;
}

Result<ConfigFile> readConfigFile(const std::string& path) {
  ConfigFile f;
  f.path = path;
  // A missing file keeps the effective user and group and the default mode 0644, which a newly
  // created file then gets.
  f.uid = ::geteuid();
  f.gid = ::getegid();
  struct stat st;
  Result<std::string> text = readRegularFile(path, notRegularFile, &st);
  if (!text) {
    // Only ENOENT counts as "not there"; any other read failure is returned.
    if (text.error().errnum() == ENOENT) return f;
    return text.error();
  }
  f.exists = true;
  f.text = std::move(text).value();
  // Keeps the permission, set-id and sticky bits and drops the file type.
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  return f;
}

Status replaceConfigFile(const ConfigFile& old, std::string_view text) {
  // The backup is written first; if that fails, the configuration file is left untouched.
  if (old.exists) {
    if (Status s = writeWhole(old.path, backupPath(old.path), old.text, old.mode, old.uid, old.gid);
        !s)
      return s;
  }
  return writeWhole(old.path, old.path, text, old.mode, old.uid, old.gid);
}

Status deleteConfigFile(const ConfigFile& old) {
  if (Status s = writeWhole(old.path, backupPath(old.path), old.text, old.mode, old.uid, old.gid);
      !s)
    return s;
  // The backup is already flushed and in place, so a failed unlink still leaves both copies.
  if (::unlink(old.path.c_str()) != 0) return Error::withErrno("delete " + old.path, errno);
  return {};
}

}  // namespace jcr::ctk
