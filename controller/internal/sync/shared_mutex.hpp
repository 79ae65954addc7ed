#pragma once
// A reader/writer lock on which a writer that asks waits only for the
// readers that hold the lock at that moment: readers that come after it wait
// behind it. The standard library's shared mutex here lets every new reader
// in ahead of a waiting writer, so a steady flow of readers (clients stepping
// a show, dashboards polling it) keeps a writer out for as long as it lasts.
// Not recursive: a thread that holds it shared must not ask for it again.

#include <pthread.h>

namespace mirro::sync {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace mirro::sync
