#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace korr::qor::qorapp {

// Puts /dev/null on each of the descriptors 0, 1 and 2 that is not open, so
// that nothing the process opens later (the framework's wake-up sockets, a
// device monitor's) lands on a standard descriptor and is read or written as
// if it were one. Must run before anything opens a descriptor.
void occupyClosedStandardStreams();
// Whether descriptor 0 was open before occupyClosedStandardStreams ran.
bool standardInputWasOpen();

// Standard input, read as raw bytes without ever blocking: the engine's main
// thread waits for it in its loop and must never wait in a read. Bytes are
// not decoded; every complete line is handed over as its first
// kMaxLineBytes bytes (the rest of a longer line is dropped), without its
// line end.
class cStandardInputLines {
 public:
  static constexpr size_t kMaxLineBytes = 4096;

  cStandardInputLines() = default;
  cStandardInputLines(const cStandardInputLines&) = delete;
  cStandardInputLines& operator=(const cStandardInputLines&) = delete;
  ~cStandardInputLines() { close(); }

  // Opens a non-blocking reading of descriptor 0; false when it cannot.
  bool open();
  void close();
  // The descriptor to wait on for readable input; -1 when not open.
  int descriptor() const { return fd; }

  // What the input asks of its reader after a read.
  enum class Next {
    Wait,   // read again once there is more
    Pause,  // more came than a person types: read again only after kPause
    End,    // no more input will come
  };
  // Input that never runs dry (a device, a flood from a pipe) is read at
  // most kBurstBytes per kPause, so that reading it can neither take the
  // main thread whole nor keep the loop from its other work.
  static constexpr size_t kBurstBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kPause{100};

  // Reads what is there, at most one chunk, and hands over the lines it
  // completes. End once no more input will come (end of input, hang-up, a
  // descriptor error); a last line without a line end counts as a line
  // then.
  Next readAvailable(const std::function<void(std::string_view line)>& onLine);

 private:
  void takeByte(char byte, const std::function<void(std::string_view)>& onLine);
  bool overBudget(size_t bytes);

  int fd = -1;
  bool socket = false;
  bool blocking = false;  // read only once a poll says it will not wait
  std::string line;
  bool lineStarted = false;
  std::chrono::steady_clock::time_point burstStart;
  size_t burstBytes = 0;
};

// Standard output and error of a long-running mode: what the process (the
// engine, the framework, the runtimes it loads) writes to descriptors 1 and
// 2 goes into pipes of the relay's own, which a thread drains at once and
// passes on without blocking. A reader that does not keep up, or has gone,
// can then never hold a writer in write(2): what it has not taken is kept
// up to kMaxPendingBytes per stream and dropped beyond. Outputs that never
// block (regular files, /dev/null) are left as they are.
class cOutputRelay {
 public:
  static constexpr size_t kMaxPendingBytes = 1 << 20;

  cOutputRelay() = default;
  cOutputRelay(const cOutputRelay&) = delete;
  cOutputRelay& operator=(const cOutputRelay&) = delete;
  ~cOutputRelay() { stop(); }

  void start();
  // Puts the original descriptors back and passes on what is still pending,
  // for at most a second for a reader that does not take it.
  void stop();

 private:
  struct Stream {
    int target = -1;  // 1 or 2
    int saved = -1;   // the original, put back by stop()
    int in = -1;      // our pipe's reading end
    int out = -1;     // the original output, written without blocking; -1 once gone
    bool socket = false;
    bool blocking = false;  // written only once a poll says it will not wait
    std::string pending;
  };
  void run();
  // False once the stream's input has ended.
  bool drain(Stream& stream);
  void pass(Stream& stream);

  Stream streams[2];
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;
};

}  // namespace korr::qor::qorapp
