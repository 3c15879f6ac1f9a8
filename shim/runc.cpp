#include "shim/runc.hpp"

#include <sys/stat.h>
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
    std::string_view dir = pathEnv.substr(i, j == std::string_view::npos ? j : j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = cleanPath(std::string(dir) + "/" + std::string(file));
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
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
    if (eq != std::string_view::npos && !seen.insert(kv.substr(0, eq)).second) continue;
    out.push_back(*envp);
  }
  out.push_back(nullptr);
  return out;
}

void execRunc(std::span<const char* const> argv) {
  const char* pathEnv = std::getenv("PATH");
  Result<std::string> found = lookPath("runc", pathEnv ? pathEnv : "");
  exitOnError(found.status(), "find runc path");
  const std::string& runc = *found;
  if (const LineLogger* f = fileLogger()) f->printf("Runc path: %s\n", runc.c_str());

  std::vector<const char*> args;
  args.reserve(argv.size() + 1);
  args.push_back(runc.c_str());
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::vector<const char*> env = dedupEnv(environ);

  ::execve(runc.c_str(), const_cast<char* const*>(args.data()),
           const_cast<char* const*>(env.data()));
  exitWithError(Error::fromErrno(errno), "exec runc binary");
}

}  // namespace jcr
