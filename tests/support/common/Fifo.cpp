/*
 * Serves text through a named pipe whose readers wait in open() until the test lets them go. The
 * first release() starts a thread in serve(). Each round there opens the pipe and writes the
 * current content. Later calls only replace that text under the mutex.
 */
#include "qortest/Fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qortest {

HeldFifo::HeldFifo(std::string path) : where(std::move(path)) { made = mkfifo(where.c_str(), 0600) == 0; }

HeldFifo::~HeldFifo() {
  // Set before the server is woken: it then writes nothing and leaves its loop, where it would
  // otherwise wait in open() again and hang the join.
  stopping = true;
  if (made && !server.joinable()) {
    // A reader still held is let go with an empty file.
    const int writer = ::open(where.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  if (server.joinable()) {
    // The server waits in its open() for a reader: be one.
    const int reader = ::open(where.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    server.join();
    if (reader >= 0) ::close(reader);
  }
  if (made) unlink(where.c_str());
}

void HeldFifo::release(std::string text) {
  {
    std::lock_guard lock(mutex);
    content = std::move(text);
  }
  if (made && !server.joinable()) server = std::thread([this] { serve(); });
}

void HeldFifo::serve() {
  while (!stopping) {
    const int writer = ::open(where.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!stopping) {
      std::string text;
      {
        std::lock_guard lock(mutex);
        text = content;
      }
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(writer, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::close(writer);
  }
}

}  // namespace qortest
