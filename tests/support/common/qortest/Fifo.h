#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qortest {

// A FIFO in the file system that answers nobody until released: a reader
// (of this process or another) that opens it waits in open() for as long as
// the test likes. Once released, every opening for reading gets the content
// and then its end, until the object goes.
class HeldFifo {
 public:
  explicit HeldFifo(std::string path);
  ~HeldFifo();
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  bool ok() const { return made; }
  const std::string& path() const { return where; }
  void release(std::string content);

 private:
  void serve();

  std::string where;
  bool made = false;
  std::mutex mutex;
  std::string content;
  std::atomic<bool> stopping{false};
  std::thread server;
};

}  // namespace qortest
