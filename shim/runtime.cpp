/*
 * Picks the runtime from the ordered entries of the runtimes setting and classifies its
 * command-line grammar by the file name behind the found path.
 */
#include "shim/runtime.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "shim/runc.hpp"

namespace jcr {

Grammar grammarOf(const std::string& path) {
  char resolved[PATH_MAX];
  std::string_view p = path;
  // When realpath fails, the unresolved path's own name is used.
  if (::realpath(path.c_str(), resolved) != nullptr) p = resolved;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is the name;
  // "/usr/bin/crun-1" gives "crun-1", which maps to crun.
  std::string_view name = p.substr(p.rfind('/') + 1);
  if (name == "runc") return Grammar::runc;
  if (name == "crun" || name == "krun" || name.starts_with("crun-")) return Grammar::crun;
  return Grammar::unknown;
}

Result<Runtime> findRuntime(const std::vector<std::string>& entries, std::string_view pathEnv) {
  std::string errors;
  Error last = Error::text("the runtimes setting names no runtime");
  for (const std::string& e : entries) {
    Result<std::string> found = Error::text("");
    if (e.starts_with('/')) {
      struct stat st;
      // Absolute entries are never searched on PATH.
      if (::stat(e.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
        found = e;
      else
        found = Error::text("exec: \"" + e + "\": not an executable file");
    } else {
      found = lookPath(e, pathEnv);
    }
    if (found) return Runtime{*found, grammarOf(*found)};
    errors += (errors.empty() ? "" : "; ") + found.error().message();
    last = found.error();
  }
  // With exactly one entry its own error returns unchanged; with zero or several, the messages are
  // joined with "; ".
  if (entries.size() == 1) return last;
  return Error::text("none of the runtimes setting's entries is found: " + errors);
}

}  // namespace jcr
