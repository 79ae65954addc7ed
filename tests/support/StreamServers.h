#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace qortest {

// Real stream servers on free loopback ports, each started by its
// constructor and stopped by its destructor. What they receive is written to
// a file that ffprobe can read once the stream has ended.

// nginx with its RTMP module; publishing to url(key) records <key>.flv.
class RtmpServer {
 public:
  RtmpServer();
  int port() const { return listenPort; }
  std::string url(const std::string& key = "stream") const;
  // The recording of a stream key (complete once the publisher has gone).
  std::string recording(const std::string& key = "stream") const;
  bool ok() const { return started; }
  std::string log() const;

 private:
  TempDir dir;
  int listenPort = 0;
  bool started = false;
  BackgroundProcess process;
};

// srt-live-transmit as the listener, writing what it receives to a file.
class SrtListener {
 public:
  SrtListener();
  int port() const { return listenPort; }
  std::string url() const;
  std::string received() const { return dir.file("received.ts"); }
  bool ok() const { return started; }
  std::string log() const;

 private:
  TempDir dir;
  int listenPort = 0;
  bool started = false;
  BackgroundProcess process;
};

// An RTSP server that accepts RECORD of H.264 on url(), or of H.264 and AAC
// on url(true), and writes it as an MPEG transport stream to received().
class RtspRecordServer {
 public:
  RtspRecordServer();
  int port() const { return listenPort; }
  std::string url(bool withAudio = false) const;
  std::string received() const { return dir.file("received.ts"); }
  bool ok() const { return started; }
  std::string log() const;

 private:
  TempDir dir;
  int listenPort = 0;
  bool started = false;
  BackgroundProcess process;
};

// codec_type:codec_name of every stream ffprobe finds, e.g. "video:h264".
std::vector<std::string> probeStreams(const std::string& pathOrUrl, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace qortest
