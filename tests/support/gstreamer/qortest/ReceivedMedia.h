#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

namespace qortest {

// What ffprobe decodes from a recording, picture by picture and audio frame
// by audio frame: a stream entry alone says nothing of what it holds (a
// recording with one broken video packet still lists a video stream).
struct DecodedMedia {
  std::string videoCodec, audioCodec;  // empty when there is no such stream
  int pictures = 0;
  std::map<std::pair<int, int>, int> pictureSizes;  // width x height to the pictures of that size
  double medianPictureSpacing = -1;                 // seconds between pictures, -1 below two
  int audioFrames = 0;
  int samplesPerAudioFrame = 0;  // of the first audio frame
  int sampleRate = 0;
  std::string problems;  // what ffprobe said on standard error
  // One line for failure messages.
  std::string summary() const;
};

DecodedMedia decodeMedia(const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// What a run sent: its pictures' size and rate, whether audio went with
// them, and how long it streamed: at least minSeconds (what it surely had
// after its start-up) and at most maxSeconds.
struct SentMedia {
  int width = 320;  // the test pattern's own size
  int height = 240;
  double framerate = 30;
  bool audio = false;
  double minSeconds = 0;
  double maxSeconds = 0;
};

// Whether the recording holds what was sent: every picture of the size sent,
// at its rate, and as many pictures and audio frames as the time streamed
// makes, with a wide margin (half of what minSeconds makes up to what
// maxSeconds and one second more make). A receiver may still be writing
// once the sender has gone: the recording is read again until it holds
// what was sent or the time is up.
::testing::AssertionResult receivedWhatWasSent(const std::string& path, const SentMedia& sent,
                                               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace qortest
