// Runs library scenarios in a child process. The binding keeps process-wide state (the handle
// list is never emptied), so each scenario gets a fresh process: a forked child for scenarios
// against the simulated library on the test's own loader path, or the probe program started with
// another loader path for libraries that lack a function or are absent.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace jtmltest {

struct ChildRun {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;    // what the scenario returned
  std::string err;    // the child's standard error
  std::string trace;  // the simulated library's call trace, one function name a line
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string tempPath(const char* stem) {
  std::string p = std::string("/tmp/") + stem + "-XXXXXX";
  int fd = mkstemp(p.data());
  if (fd >= 0) close(fd);
  return p;
}

// A scratch directory with the inventory, the trace and the captured streams; removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string t = "/tmp/jtml-test-XXXXXX";
    dir_ = mkdtemp(t.data()) ? t : std::string();
  }
  ~Scratch() {
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      int ignored = system(cmd.c_str());
      (void)ignored;
    }
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // Writes the inventory and returns its path.
  std::string inventory(const std::string& toml) const {
    std::ofstream(path("inventory.toml")) << toml;
    return path("inventory.toml");
  }

 private:
  std::string dir_;
};

inline ChildRun collect(const Scratch& s, pid_t pid) {
  ChildRun r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = readFile(s.path("out"));
  r.err = readFile(s.path("err"));
  r.trace = readFile(s.path("trace"));
  return r;
}

inline void redirect(const std::string& path, int target) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, target);
  close(fd);
}

// Runs `body` in a forked child with the given inventory ("" for none) and a call trace.
inline ChildRun inChild(const std::string& inventoryToml,
                        const std::function<std::string()>& body) {
  Scratch s;
  std::string inv = inventoryToml.empty() ? std::string() : s.inventory(inventoryToml);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (inv.empty()) {
      unsetenv("JTML_SIM_INVENTORY");
    } else {
      setenv("JTML_SIM_INVENTORY", inv.c_str(), 1);
    }
    setenv("JTML_SIM_TRACE", s.path("trace").c_str(), 1);
    redirect(s.path("err"), STDERR_FILENO);
    std::string out = body();
    std::ofstream(s.path("out")) << out;
    _exit(0);
  }
  return collect(s, pid);
}

// Runs the probe program with the given loader path and inventory; its standard output is `out`.
inline ChildRun probe(const std::string& libraryPath, const std::string& inventoryToml) {
  Scratch s;
  std::string inv = inventoryToml.empty() ? std::string() : s.inventory(inventoryToml);
  std::string exe = std::string(JCR_BINARY_DIR) + "/tests/jtml_probe";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    if (inv.empty()) {
      unsetenv("JTML_SIM_INVENTORY");
    } else {
      setenv("JTML_SIM_INVENTORY", inv.c_str(), 1);
    }
    setenv("JTML_SIM_TRACE", s.path("trace").c_str(), 1);
    redirect(s.path("out"), STDOUT_FILENO);
    redirect(s.path("err"), STDERR_FILENO);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return collect(s, pid);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace jtmltest
