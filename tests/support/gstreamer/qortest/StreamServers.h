#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qortest/Process.h"

namespace qortest {

// Real stream servers on free loopback ports, each started by its
// constructor and stopped by its destructor. What they receive is written to
// a file that ffprobe can read once the stream has ended.

// What every server here has: a private folder, a loopback port, the
// process, and whether it came up.
class StreamServer {
 public:
  int port() const { return listenPort; }
  bool ok() const { return started; }
  // What the server said, for failure messages.
  std::string log() const { return readFile(dir.file("out.log")) + readFile(dir.file("err.log")); }
  // What it received (for the SRT and RTSP servers).
  std::string received() const { return dir.file("received.ts"); }
  // Ends the server at once, as a crash would (for tests of a receiver lost
  // mid-stream).
  void kill() { process.stop(9); }

 protected:
  TempDir dir;
  int listenPort = 0;
  bool started = false;
  BackgroundProcess process;
};

// nginx with its RTMP module; publishing to url(key) records <key>.flv.
class RtmpServer : public StreamServer {
 public:
  RtmpServer();
  std::string url(const std::string& key = "stream") const;
  // The recording of a stream key (complete once the publisher has gone).
  std::string recording(const std::string& key = "stream") const;
  // Waits until nginx has seen a client go, and so has written all that
  // client sent: a publisher that has ended may still have data in flight
  // to a server slowed down by a loaded machine.
  bool waitUntilAClientLeft(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
};

// srt-live-transmit as the listener, writing what it receives to a file.
class SrtListener : public StreamServer {
 public:
  SrtListener();
  std::string url() const;
};

// An RTSP server that accepts RECORD of H.264 on url(), or of H.264 with the
// audio codec given, as the engine records them, and writes it as an MPEG
// transport stream to received().
class RtspRecordServer : public StreamServer {
 public:
  enum class Audio { None, Aac, Opus };
  RtspRecordServer();
  std::string url(Audio audio = Audio::None) const;
};

// codec_type:codec_name of every stream ffprobe finds, e.g. "video:h264".
std::vector<std::string> probeStreams(const std::string& pathOrUrl,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace qortest
