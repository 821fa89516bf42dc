#include "asset_manager/client/cancellation.h"

#include <utility>

namespace asset_manager {

void Cancellation::cancel() {
  cancelled_ = true;
  const platform::MutexLock lock(mutex_);
  if (wake_) wake_();
}

void Cancellation::throw_if_cancelled() const {
  if (cancelled()) throw DownloadCancelledError();
}

void Cancellation::attach(std::function<void()> wake) {
  const platform::MutexLock lock(mutex_);
  wake_ = std::move(wake);
}

void Cancellation::detach() {
  const platform::MutexLock lock(mutex_);
  wake_ = nullptr;
}

}  // namespace asset_manager
