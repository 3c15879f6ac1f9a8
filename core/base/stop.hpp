// A program's stop request: set once (SIGTERM, SIGINT), seen by every waiting thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace jcr {

class Stop {
 public:
  void request() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(m_);
    return stopped_;
  }
  // Sleeps for d or until the stop request; true when stopping.
  bool waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [this] { return stopped_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace jcr
