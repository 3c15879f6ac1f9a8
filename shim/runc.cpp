/*
 * Finds a runtime executable on a PATH value and starts it, either by replacing this process or by
 * running it in a forked child and waiting for it. Both ways build the same argument and
 * environment arrays through prepare: argv[0] is replaced by the resolved path, and the
 * environment keeps only the first entry of each name.
 */
#include "shim/runc.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "shim/error_exit.hpp"

extern char** environ;

namespace jcr {

Result<std::string> lookPath(std::string_view file, std::string_view pathEnv) {
  if (pathEnv.empty()) pathEnv = kDefaultPath;
  size_t i = 0;
  for (;;) {
    size_t j = pathEnv.find(':', i);
    // When no colon follows, j is npos and substr takes the rest of the string.
    std::string_view dir = pathEnv.substr(i, j == std::string_view::npos ? j : j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = cleanPath(std::string(dir) + "/" + std::string(file));
    struct stat st;
    // stat follows symbolic links. Any one of the three execute bits qualifies the file, whether
    // or not this user may run it.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    // A trailing colon still yields an empty last entry: for "/bin:", i ends at the string's
    // length and the empty substring becomes ".".
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return Error::text("exec: \"" + std::string(file) + "\": executable file not found in $PATH");
}

std::vector<const char*> dedupEnv(const char* const* envp) {
  std::vector<const char*> out;
  std::unordered_set<std::string_view> seen;
  for (; envp != nullptr && *envp != nullptr; ++envp) {
    std::string_view kv = *envp;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    // Entries without '=' are always kept. The set holds views into envp's strings, so those
    // strings must stay alive while it is used.
    if (eq != std::string_view::npos && !seen.insert(kv.substr(0, eq)).second) continue;
    out.push_back(*envp);
  }
  // execve needs the null terminator.
  out.push_back(nullptr);
  return out;
}

namespace {

struct Exec {
  std::vector<const char*> args;
  std::vector<const char*> env;
};

Exec prepare(const std::string& path, std::span<const char* const> argv) {
  if (const LineLogger* f = fileLogger()) f->printf("Runc path: %s\n", path.c_str());
  Exec e;
  e.args.reserve(argv.size() + 1);
  // The array points into path and argv, so both must outlive the returned Exec.
  e.args.push_back(path.c_str());
  for (size_t i = 1; i < argv.size(); ++i) e.args.push_back(argv[i]);
  e.args.push_back(nullptr);
  // Pointers into environ's own strings, not copies.
  e.env = dedupEnv(environ);
  return e;
}

}  // namespace

void execRuntime(const std::string& path, std::span<const char* const> argv) {
  Exec e = prepare(path, argv);
  ::execve(path.c_str(), const_cast<char* const*>(e.args.data()),
           const_cast<char* const*>(e.env.data()));
  // Reached only when execve failed.
  exitWithError(Error::fromErrno(errno), "exec runc binary");
}

Result<int> runRuntime(const std::string& path, std::span<const char* const> argv) {
  Exec e = prepare(path, argv);
  pid_t pid = ::fork();
  if (pid < 0) return Error::withErrno("fork", errno);
  if (pid == 0) {
    ::execve(path.c_str(), const_cast<char* const*>(e.args.data()),
             const_cast<char* const*>(e.env.data()));
    // The child ends here when exec fails, so the parent receives that exit status.
    exitWithError(Error::fromErrno(errno), "exec runc binary");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Error::withErrno("wait for " + path, errno);
  // A child killed by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace jcr
