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

// The name of the copy of the old file that replaceConfigFile and deleteConfigFile leave beside it.
std::string backupPath(const std::string& path);

// Writes `text` as the file's whole new content through replaceFile: into a new file in the same
// directory, with the old file's mode and owner, flushed and renamed over the old one, so a reader
// sees the old or the new file and never a part. The old file is first copied to backupPath().
// Missing directories are created.
Status replaceConfigFile(const ConfigFile& old, std::string_view text);

// Deletes the file after copying it to backupPath().
Status deleteConfigFile(const ConfigFile& old);

}  // namespace jcr::ctk
