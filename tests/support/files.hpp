// Files for tests: a whole file's bytes, a directory's names, and a temporary directory.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace testfiles {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh directory below /tmp, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/jcr-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file of the directory with this text and mode; returns its path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// Files of every kind that is not a regular file, in dir: "fifo" (no writer), "dir", "sock" (a
// bound socket, returned open: close it when done) and a symbolic link "link-<name>" to each of
// the targets ("link-zero" for /dev/zero). -1 when one of them cannot be made.
inline int makeOtherKinds(const std::string& dir, std::initializer_list<const char*> linkTargets) {
  if (mkfifo((dir + "/fifo").c_str(), 0644) != 0 || mkdir((dir + "/dir").c_str(), 0755) != 0)
    return -1;
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", dir.c_str());
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  for (const char* target : linkTargets) {
    std::string link = dir + "/link-" + (target[0] == '/' ? "zero" : target);
    if (symlink(target, link.c_str()) != 0) return -1;
  }
  return sock;
}

}  // namespace testfiles
