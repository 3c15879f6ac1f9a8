// The file logger's lines, caught in a temporary file for one scope.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/logging.hpp"
#include "tests/support/files.hpp"

namespace testlog {

// Points the file logger at a file in its own temporary directory while it lives, and on
// destruction switches the logger to /dev/null before closing that descriptor. messages() rereads
// the whole file on each call, splits it at newlines and drops each line's first 20 characters, so
// a line shorter than 20 characters comes back empty.
class LogCapture {
 public:
  LogCapture() {
    fd_ = open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    jcr::setFileLogger(fd_);
  }
  ~LogCapture() {
    jcr::setFileLogger(open("/dev/null", O_WRONLY | O_CLOEXEC));
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The messages, without their timestamps ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string text = testfiles::slurp(path());
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start).substr(std::min<size_t>(20, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::string path() const { return dir_.path() + "/log"; }

 private:
  testfiles::TempDir dir_;
  int fd_ = -1;
};

}  // namespace testlog
