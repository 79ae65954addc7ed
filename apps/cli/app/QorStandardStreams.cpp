#include "QorStandardStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>

namespace korr::qor::qorapp {

namespace {

bool inputWasOpen = true;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A non-blocking way into the file of a standard descriptor, of our own.
// The non-blocking flag belongs to the open file description, which a pipe
// or a terminal shares with the processes that handed it down: set there,
// it would change their reads and writes as well. So a pipe or a character
// device is opened anew through /proc, which makes a description of its
// own; anything else is duplicated (a socket is then read and written with
// MSG_DONTWAIT, and files do not block). -1 when the file cannot be opened
// again: a pipe whose reader has gone. A pipe or terminal that this process
// may not open again (one of another user's making) is duplicated as well,
// and blocking says so: its reads and writes may then wait, and are made
// only once a poll has said they will not.
int openOwnNonBlocking(int fd, int access, bool& socket, bool& blocking) {
  struct stat info {};
  blocking = false;
  if (fstat(fd, &info) != 0) return -1;
  socket = S_ISSOCK(info.st_mode);
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0 || errno == ENXIO) return own;
    blocking = true;
  }
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Whether a descriptor that may block can take a write (or give a read)
// now; a hang-up or an error counts as ready, so that the call then made
// reports it.
bool readyNow(int fd, short events) {
  pollfd wait{fd, events, 0};
  int ready;
  do {
    ready = poll(&wait, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void occupyClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    if (fd == 0) inputWasOpen = false;
    // The lowest free descriptor is the closed one, as the ones below it
    // are open by now.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
}

bool standardInputWasOpen() { return inputWasOpen; }

bool cStandardInputLines::open() {
  close();
  fd = openOwnNonBlocking(0, O_RDONLY, socket, blocking);
  return fd >= 0;
}

void cStandardInputLines::close() {
  closeIfOpen(fd);
  line.clear();
  lineStarted = false;
}

void cStandardInputLines::takeByte(char byte, const std::function<void(std::string_view)>& onLine) {
  if (byte != '\n') {
    lineStarted = true;
    if (line.size() < kMaxLineBytes) line += byte;
    return;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  onLine(line);
  line.clear();
  lineStarted = false;
}

bool cStandardInputLines::overBudget(size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (now - burstStart >= kPause) {
    burstStart = now;
    burstBytes = 0;
  }
  burstBytes += bytes;
  return burstBytes >= kBurstBytes;
}

cStandardInputLines::Next cStandardInputLines::readAvailable(const std::function<void(std::string_view line)>& onLine) {
  if (fd < 0) return Next::End;
  if (blocking && !readyNow(fd, POLLIN)) return Next::Wait;
  char chunk[4096];
  ssize_t got;
  do {
    got = socket ? recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) : read(fd, chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Next::Wait : Next::End;
  if (got == 0) {
    if (lineStarted) onLine(line);
    line.clear();
    lineStarted = false;
    return Next::End;
  }
  for (ssize_t i = 0; i < got; ++i) takeByte(chunk[i], onLine);
  return overBudget(static_cast<size_t>(got)) ? Next::Pause : Next::Wait;
}

void cOutputRelay::start() {
  if (thread.joinable()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  bool relaying = false;
  for (int i = 0; i < 2; ++i) {
    Stream& stream = streams[i];
    stream = Stream{};
    stream.target = i + 1;
    struct stat info {};
    if (fstat(stream.target, &info) != 0) continue;
    const bool mayBlock =
        S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || (S_ISCHR(info.st_mode) && isatty(stream.target));
    if (!mayBlock) continue;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) continue;
    stream.saved = fcntl(stream.target, F_DUPFD_CLOEXEC, 3);
    if (stream.saved < 0 || dup2(ends[1], stream.target) < 0) {
      closeIfOpen(stream.saved);
      ::close(ends[0]);
      ::close(ends[1]);
      continue;
    }
    ::close(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    stream.in = ends[0];
    stream.out = openOwnNonBlocking(stream.saved, O_WRONLY, stream.socket, stream.blocking);
    relaying = true;
  }
  int wake[2];
  if (relaying && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = wake[0];
    wakeWrite = wake[1];
    try {
      thread = std::thread([this] { run(); });
      return;
    } catch (const std::exception&) {
      // No thread for it: the outputs are left as they were.
    }
  }
  for (Stream& stream : streams) {
    if (stream.saved >= 0) dup2(stream.saved, stream.target);
    closeIfOpen(stream.saved);
    closeIfOpen(stream.in);
    closeIfOpen(stream.out);
  }
  closeIfOpen(wakeRead);
  closeIfOpen(wakeWrite);
}

void cOutputRelay::stop() {
  if (!thread.joinable()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the originals back closes the pipes' writing ends: the thread
  // reads what is left, passes it on and ends.
  for (Stream& stream : streams) {
    if (stream.saved >= 0) dup2(stream.saved, stream.target);
    closeIfOpen(stream.saved);
  }
  const char wake = 0;
  while (write(wakeWrite, &wake, 1) < 0 && errno == EINTR) {}
  thread.join();
  for (Stream& stream : streams) {
    closeIfOpen(stream.in);
    closeIfOpen(stream.out);
  }
  closeIfOpen(wakeRead);
  closeIfOpen(wakeWrite);
}

bool cOutputRelay::drain(Stream& stream) {
  char chunk[65536];
  while (true) {
    const ssize_t got = read(stream.in, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    // Beyond the bound, or with nobody left to read it, it is dropped.
    if (stream.out >= 0 && stream.pending.size() < kMaxPendingBytes)
      stream.pending.append(chunk, std::min(static_cast<size_t>(got), kMaxPendingBytes - stream.pending.size()));
  }
}

void cOutputRelay::pass(Stream& stream) {
  while (stream.out >= 0 && !stream.pending.empty()) {
    size_t size = std::min<size_t>(stream.pending.size(), 65536);
    if (stream.blocking) {
      // A pipe with room takes up to PIPE_BUF bytes without waiting.
      if (!readyNow(stream.out, POLLOUT)) return;
      size = std::min<size_t>(size, PIPE_BUF);
    }
    const ssize_t sent = stream.socket ? send(stream.out, stream.pending.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : write(stream.out, stream.pending.data(), size);
    if (sent > 0) {
      stream.pending.erase(0, static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // The reader has gone (EPIPE) or the output failed: nothing more can
      // reach it.
      closeIfOpen(stream.out);
      stream.pending.clear();
    }
  }
}

void cOutputRelay::run() {
  using Clock = std::chrono::steady_clock;
  bool stopping = false;
  Clock::time_point until;
  while (true) {
    pollfd waits[5];
    nfds_t count = 0;
    waits[count++] = {wakeRead, POLLIN, 0};
    for (Stream& stream : streams) {
      if (stream.in >= 0) waits[count++] = {stream.in, POLLIN, 0};
      if (stream.out >= 0 && !stream.pending.empty()) waits[count++] = {stream.out, POLLOUT, 0};
    }
    int timeout = -1;
    if (stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    if (poll(waits, count, timeout) < 0 && errno != EINTR) return;
    if (!stopping && (waits[0].revents & POLLIN)) {
      stopping = true;
      until = Clock::now() + std::chrono::seconds(1);
    }
    bool done = true;
    for (Stream& stream : streams) {
      if (stream.in >= 0 && !drain(stream)) closeIfOpen(stream.in);
      pass(stream);
      done = done && stream.in < 0 && (stream.out < 0 || stream.pending.empty());
    }
    if (stopping && done) return;
  }
}

}  // namespace korr::qor::qorapp
