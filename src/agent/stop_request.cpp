#include "agent/stop_request.h"

namespace agent {

void StopRequest::request(int signal) {
  {
    platform::MutexLock lock(mutex_);
    if (signal_ == 0) signal_ = signal;
    if (waker_) waker_();
  }
  changed_.notify_all();
}

int StopRequest::signal() const {
  platform::MutexLock lock(mutex_);
  return signal_;
}

void StopRequest::throw_if_requested() const {
  if (const int number = signal()) throw StopRequested(number);
}

bool StopRequest::wait_for(std::chrono::milliseconds wait) const {
  platform::MutexLock lock(mutex_);
  return changed_.wait_for(lock.unique_lock(), wait,
                           [this]() REQUIRES(mutex_) { return signal_ != 0; });
}

void StopRequest::set_waker(std::function<void()> waker) {
  platform::MutexLock lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace agent
