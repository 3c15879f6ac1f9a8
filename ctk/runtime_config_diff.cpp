/*
 * Produces a unified diff of two in-memory texts by running the system diff program on them. Each
 * text goes into its own anonymous memory file, and the two reach a spawned diff as descriptors 3
 * and 4, named to it as /dev/fd/3 and /dev/fd/4. Diff's standard output comes back through a pipe
 * that is read to its end before the child is reaped. Every descriptor opened here is closed on
 * each path out.
 */
#include "ctk/runtime_config_diff.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/file.hpp"

extern char** environ;

namespace jcr::ctk {
namespace {

// An anonymous file holding the text, read from its start.
Result<int> memoryFile(const char* name, std::string_view text) {
  // MFD_CLOEXEC keeps this descriptor itself out of diff; only the dup2 copies made at spawn
  // survive the exec, since a dup2 copy does not carry close-on-exec.
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return Error::withErrno("memfd_create", errno);
  // On a failed write the descriptor is closed here, so the caller gets either a filled file or an
  // error, never a descriptor to clean up.
  if (Status s = writeAll(fd, text); !s) {
    ::close(fd);
    return s.error();
  }
  return fd;
}

}  // namespace

Result<std::string> unifiedDiff(std::string_view before, std::string_view after,
                                std::string_view fromName, std::string_view toName) {
  // Equal texts give the empty string without spawning diff at all.
  if (before == after) return std::string();
  Result<int> a = memoryFile("before", before);
  if (!a) return Error::text("diff: " + a.error().message());
  Result<int> b = memoryFile("after", after);
  if (!b) {
    ::close(*a);
    return Error::text("diff: " + b.error().message());
  }
  int out[2];
  // out[0] is the read end kept here and out[1] becomes diff's standard output; O_CLOEXEC keeps
  // both ends out of the child except through that dup2.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(*a);
    ::close(*b);
    return Error::withErrno("diff: pipe", errno);
  }
  // The two texts as the child's descriptors 3 and 4, its output into the pipe.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, *a, 3);
  posix_spawn_file_actions_adddup2(&files, *b, 4);
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  std::string from(fromName), to(toName);
  std::vector<char*> argv{const_cast<char*>("diff"),
                          const_cast<char*>("-u"),
                          const_cast<char*>("--label"),
                          from.data(),
                          const_cast<char*>("--label"),
                          to.data(),
                          const_cast<char*>("/dev/fd/3"),
                          const_cast<char*>("/dev/fd/4"),
                          nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH for diff and returns an error number instead of setting errno,
  // which is why rc goes to withErrno.
  int rc = posix_spawnp(&pid, "diff", &files, nullptr, argv.data(), environ);
  // Closing the parent's out[1] is what lets readAll below reach end of file once diff exits.
  posix_spawn_file_actions_destroy(&files);
  ::close(*a);
  ::close(*b);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error::withErrno("run diff (diffutils)", rc);
  }
  std::string text;
  // Reading all output before waiting keeps diff from blocking on a full pipe while the parent
  // waits for it.
  Status read = readAll(out[0], text);
  ::close(out[0]);
  int status = 0;
  // The child is reaped even after a failed read; the wait is retried only when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read) return Error::text("diff: reading its output: " + read.error().message());
  // 0: the same, 1: different; anything else is diff's own trouble.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return Error::text("diff failed (status " + std::to_string(WEXITSTATUS(status)) + ")");
  return text;
}

}  // namespace jcr::ctk
