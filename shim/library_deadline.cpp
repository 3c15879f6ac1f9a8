/*
 * Bounds the management library's calls with a one-shot SIGALRM timer that ends the process
 * through a PreparedErrorExit built before the timer starts, since the handler may not allocate.
 * The constructor builds the exit, publishes it through gArmed, installs onAlarm, unblocks SIGALRM
 * and starts the timer. The destructor stops the timer first, then clears gArmed and restores the
 * old action and mask. A handler that finds gArmed null returns without acting.
 */
#include "shim/library_deadline.hpp"

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/devices/inject.hpp"
#include "core/devices/settings.hpp"
#include "core/jtml/jtml_dl.hpp"

namespace jcr {
namespace {

std::atomic<const PreparedErrorExit*> gArmed{nullptr};

// Names the library function that had not returned; only async-signal-safe calls.
void onAlarm(int) {
  const PreparedErrorExit* exit = gArmed.load();
  if (exit == nullptr) return;
  // At 200 bytes the hole stays under the error exit's own cap, so run() never cuts it again;
  // put() clamps each piece to the room left.
  char hole[200];
  size_t n = 0;
  auto put = [&](const char* s) {
    size_t len = std::strlen(s);
    if (len > sizeof hole - n) len = sizeof hole - n;
    std::memcpy(hole + n, s, len);
    n += len;
  };
  if (const char* call = jtml::callInProgress()) {
    put("its function ");
    put(call);
    put(" had not returned");
  } else {
    put("it was between two of its calls");
  }
  exit->run(std::string_view(hole, n));
}

}  // namespace

LibraryDeadline::LibraryDeadline(int64_t limitMs)
    : exit_(std::make_unique<PreparedErrorExit>(
          kAddDeviceContext,
          "the management library (libjtml.so) did not answer within " + std::to_string(limitMs) +
              " ms (library_timeout_ms): ",
          "; check the library and the cards' driver (jentor-ctk list shows whether the library "
          "answers), or raise library_timeout_ms in " +
              std::string(kSettingsPath))) {
  gArmed.store(exit_.get());
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, &oldAction_);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, &oldMask_);
  itimerval t{};
  // A limit of 2500 gives 2 s and 500000 µs; a limit of 0 leaves it_value zero, which under
  // setitimer arms no timer.
  t.it_value.tv_sec = static_cast<time_t>(limitMs / 1000);
  t.it_value.tv_usec = static_cast<suseconds_t>(limitMs % 1000 * 1000);
  setitimer(ITIMER_REAL, &t, nullptr);
}

LibraryDeadline::~LibraryDeadline() {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  gArmed.store(nullptr);
  sigaction(SIGALRM, &oldAction_, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace jcr
