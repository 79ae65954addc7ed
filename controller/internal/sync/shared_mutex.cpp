#include "internal/sync/shared_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace mirro::sync {
namespace {

void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // Readers that come while a writer waits queue behind it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  Check(rc, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
void SharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void SharedMutex::lock_shared() {
  int rc;
  // Too many readers at once is only a moment's wait.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {}
  Check(rc, "pthread_rwlock_rdlock");
}
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace mirro::sync
