// Reading and replacing an engine's configuration file for `runtime configure|remove`.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr::ctk {

struct ConfigFile {
  std::string path;
  bool exists = false;
  std::string text;  // "" when the file does not exist
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Reads the file, which must be a regular file (or a link to one); a missing file is no error
// (exists=false).
Result<ConfigFile> readConfigFile(const std::string& path);

// Where the copy of the old file, the lock and the new file before its rename go: the file's own
// directory, or for a file in a drop-in directory "D.d" (which CRI-O and podman read whole, CRI-O
// with its subdirectories) the directory "D.d.jentor-backup" beside it; for a file in a
// subdirectory "D.d/S", "D.d.jentor-backup/S".
std::string sideDirectory(const std::string& path);

// The name of the copy of the old file that replaceConfigFile and deleteConfigFile leave:
// FILE.bak in sideDirectory(FILE).
std::string backupPath(const std::string& path);

// An exclusive lock on the file's lock file (".FILE.lock" in sideDirectory(FILE), created with
// its directories when missing, never deleted), released when the object goes.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(ConfigLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ConfigLock& operator=(ConfigLock&&) = delete;
  ~ConfigLock();

 private:
  friend Result<ConfigLock> lockConfigFile(const std::string& path);
  int fd_ = -1;
};

// Waits for the file's lock, so that runs editing one file take turns from reading it to renaming
// the new one over it, and none loses another's change.
Result<ConfigLock> lockConfigFile(const std::string& path);

// Writes `text` as the file's whole new content through replaceFile: into a new file in the same
// directory, with the old file's mode and owner, flushed and renamed over the old one, so a reader
// sees the old or the new file and never a part. The old file is first copied to backupPath(); the
// new file is made in sideDirectory().
// Missing directories are created.
Status replaceConfigFile(const ConfigFile& old, std::string_view text);

// Deletes the file after copying it to backupPath().
Status deleteConfigFile(const ConfigFile& old);

}  // namespace jcr::ctk
