// The create's time limit on the management library. A library or driver that hangs would hold
// the engine's create for ever (and the engine with it); while a LibraryDeadline lives, SIGALRM at
// the limit ends the process through the error exit with "addDevice error", naming the library
// function that had not returned and the limit. Nothing has been written to the bundle by then,
// runc has not been started, and the shim is the only process of its own.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>

#include "shim/error_exit.hpp"

namespace jcr {

class LibraryDeadline {
 public:
  explicit LibraryDeadline(int64_t limitMs);
  // Disarms the timer and gives SIGALRM back its action and its place in the signal mask, as the
  // engine left them for runc.
  ~LibraryDeadline();
  LibraryDeadline(const LibraryDeadline&) = delete;
  LibraryDeadline& operator=(const LibraryDeadline&) = delete;

 private:
  std::unique_ptr<PreparedErrorExit> exit_;
  struct sigaction oldAction_ {};
  sigset_t oldMask_{};
};

}  // namespace jcr
