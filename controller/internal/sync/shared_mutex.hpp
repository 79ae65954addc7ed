#pragma once
// A reader/writer lock that starves neither side. A writer that asks waits
// only for the readers that hold the lock at that moment: readers that come
// after it wait behind it. When it lets go, every reader that waited for it
// goes in together, ahead of the next writer, which in turn waits only for
// them. Writers go in the order they asked.
//
// The standard library's shared mutex here lets every new reader in ahead
// of a waiting writer, so a steady flow of readers (dashboards polling a
// show) keeps a writer out for as long as it lasts; a lock that simply
// prefers writers does the same to readers as soon as two writers (clients
// stepping the show) overlap. Not recursive: a thread that holds it shared
// must not ask for it again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mirro::sync {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Who waits for the lock right now: for tests that must know a thread is
  // held back before they go on.
  struct Waiting {
    std::size_t readers = 0;
    std::size_t writers = 0;
  };
  Waiting Waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readersGo_;
  std::condition_variable writersGo_;
  std::size_t readers_ = 0;         // holding it, or let in and about to
  bool writing_ = false;            // a writer holds it
  std::size_t waitingReaders_ = 0;  // held back by a writer
  std::size_t waitingWriters_ = 0;
  std::uint64_t batch_ = 0;       // groups of waiting readers let in so far
  std::uint64_t nextTicket_ = 0;  // the next writer to ask gets this one
  std::uint64_t serving_ = 0;     // the writer whose turn it is
};

}  // namespace mirro::sync
