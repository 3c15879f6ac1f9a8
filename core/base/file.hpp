// Whole-file reading and writing, the jobs every room shares: a file that must be regular opened
// without ever blocking, read whole, and a file replaced whole by a new one renamed over it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace jcr {

// What a file of this mode is, for errors about files that are not what they should be:
// "a directory", "a FIFO", "a character device", "a block device", "a socket".
const char* fileKind(mode_t mode);

// Makes the directory and those above it that are missing, each mode 0755 whatever the umask (a
// fresh host lacks /etc/cdi or an engine's drop-in directory, and engines running rootless read
// them too). A path that exists as something else is an error naming it.
Status makeDirectories(const std::string& dir);

// Reads everything from the descriptor's position to the end of the file.
Status readAll(int fd, std::string& out);
// Writes all of text, continuing short writes; a write that transfers nothing is a failure.
Status writeAll(int fd, std::string_view text);

// A regular file opened close-on-exec, with its status.
struct RegularFile {
  int fd = -1;
  struct stat st {};    // of the file the name leads to
  bool isLink = false;  // the name itself is a symbolic link
};

// Makes the error for a path that leads to something other than a regular file: mode is what it
// leads to, isLink whether the name itself is a symbolic link.
using NotRegularError = Error (*)(const std::string& path, bool isLink, mode_t mode);

// "<path> is not a regular file: it is [a symbolic link to ]a FIFO".
Error notRegularFile(const std::string& path, bool isLink, mode_t mode);

// Opens the file at path with flags (O_RDONLY or O_RDWR), which must be (or lead through symbolic
// links to) a regular file. Anything else is refused before it is opened, and again after the open
// should it have been swapped in between, so that a FIFO or a device never blocks the open nor
// feeds a read; the open itself never waits. Errors: "open <path>: <reason>", "stat <path>:
// <reason>" or notRegular's.
Result<RegularFile> openRegularFile(const std::string& path, int flags,
                                    NotRegularError notRegular = notRegularFile);

// The whole text of the regular file at path (opened as openRegularFile does), read through the
// system-call seam; its status goes to *st when st is given. A read error is "read <path>: ...". A
// file of more than maxBytes is refused unread (or after the read, should it have grown past it):
// "read <path>: the file holds more than <maxBytes> bytes".
Result<std::string> readRegularFile(const std::string& path,
                                    NotRegularError notRegular = notRegularFile,
                                    struct stat* st = nullptr, size_t maxBytes = SIZE_MAX);

// The name a path leads to through symbolic links at its end: path itself when it names no link,
// else the last link's target (relative targets taken from the link's directory), which may not
// exist yet. For editing the file a link points to while keeping the link: replaceFile on the
// link would replace the link itself. Errors: "<path>: more than 40 symbolic links in a row (a
// loop?)", "read the symbolic link <link>: <reason>".
Result<std::string> followLinks(const std::string& path);

// How replaceFile makes the new file.
struct NewFile {
  mode_t mode = 0644;                  // its permission bits, whatever the umask
  uid_t uid = static_cast<uid_t>(-1);  // its owner and group; -1 leaves the creator's
  gid_t gid = static_cast<gid_t>(-1);
  int labelFrom = -1;     // a descriptor whose security.selinux label it gets; -1: none
  std::string labelName;  // that file's name in errors
  bool sync = false;      // flushed to the disk before it is renamed
  // The directory the new file is made in; empty: path's own. It must be on path's file system.
  // For a directory that a program reads whole, where a new file left by a kill would be read too.
  std::string tmpDir;
};

// Fills the new file through its descriptor.
using FileWriter = std::function<Status(int fd)>;

// Replaces the file at path whole: a new file ".<name>.XXXXXX" in the same directory (or tmpDir;
// exclusive create, close-on-exec) gets the owner, mode and label `how` asks for and then its
// content from write, is flushed when `how` asks, and is renamed over path, so that at every moment
// path holds the old content or the new, whole. A symbolic link at path is replaced, its target
// never written (followLinks gives the name to replace instead). On any failure the new file is
// removed and path is left as it was. Errors name the step and the new file: "create <template>",
// "stat T", "chown T to U:G", "chmod T to 0644", "read the security.selinux label of <labelName>",
// "set the security.selinux label of T", "write T: <the writer's error>", "fsync T", "close T",
// "rename T to <path>". When notCreated is given it tells whether the new file could not be created
// at all (the error's errnum() says why; nothing was written then), for a caller that has another
// way when the directory is read-only.
Status replaceFile(const std::string& path, const NewFile& how, const FileWriter& write,
                   bool* notCreated = nullptr);

// Writes text to what path names without replacing it, for a device, a FIFO or a terminal: opened
// for writing as it is (never created nor truncated) without waiting, so a FIFO without a reader
// is an error at once rather than a hang, then written whole. Errors: "open <path>: <reason>"
// (for a FIFO without a reader, "... no process reads the FIFO"), "write <path>: <reason>".
Status writeStream(const std::string& path, std::string_view text);

}  // namespace jcr
