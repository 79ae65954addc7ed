#include "internal/sync/shared_mutex.hpp"

namespace mirro::sync {

void SharedMutex::lock_shared() {
  std::unique_lock lock(mu_);
  if (!writing_ && waitingWriters_ == 0) {
    ++readers_;
    return;
  }
  // The writer that lets this reader in counts it among the readers, so no
  // writer after it can slip in between.
  const std::uint64_t batch = batch_;
  ++waitingReaders_;
  readersGo_.wait(lock, [&] { return batch_ != batch; });
}

void SharedMutex::unlock_shared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0 && waitingWriters_ > 0) writersGo_.notify_all();
}

void SharedMutex::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  ++waitingWriters_;
  writersGo_.wait(lock, [&] { return serving_ == ticket && !writing_ && readers_ == 0; });
  --waitingWriters_;
  writing_ = true;
}

void SharedMutex::unlock() {
  std::lock_guard lock(mu_);
  writing_ = false;
  ++serving_;
  if (waitingReaders_ > 0) {
    // Everyone who waited for this writer goes in now; the next writer
    // waits until they are done.
    readers_ += waitingReaders_;
    waitingReaders_ = 0;
    ++batch_;
    readersGo_.notify_all();
  } else if (waitingWriters_ > 0) {
    writersGo_.notify_all();
  }
}

SharedMutex::Waiting SharedMutex::Waiters() const {
  std::lock_guard lock(mu_);
  return {waitingReaders_, waitingWriters_};
}

}  // namespace mirro::sync
