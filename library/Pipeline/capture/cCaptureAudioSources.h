#pragma once

#include <cstdint>
#include <string>

#include "capture/QorWindows.h"
#include "capture/cCaptureAudioSrc.h"

namespace korr::qor {

// An audio input device, by the id the device lister gives.
class cCaptureAudioDeviceSrc : public cCaptureAudioSrc {
 public:
  explicit cCaptureAudioDeviceSrc(std::string deviceId) : deviceId(std::move(deviceId)) {}
  std::string getSourceElement() override;

 private:
  std::string deviceId;
};

// A sound file, played in a loop.
class cCaptureAudioFileSrc : public cCaptureAudioSrc {
 public:
  static constexpr int32_t kTypeByExtension = 0;
  static constexpr int32_t kTypeWav = 1;
  static constexpr int32_t kTypeMp4 = 2;

  cCaptureAudioFileSrc(std::string filePath, int32_t fileType);
  std::string getSourceElement() override;
  // The type the file is read as: the type given, or the one its extension
  // names; kTypeByExtension when neither names a type this source reads.
  int32_t getReadType() const;

 private:
  std::string filePath;
  int32_t fileType;
};

// Whether a WAV file holds sound after its header. The file source reads its
// file over and over, once per buffer it hands on: a file that is empty or
// ends with its header would be opened thousands of times a second for
// nothing. A file that is no RIFF file at all is left to the reader, which
// refuses it once.
bool wavFileHoldsSamples(const std::string& path);

// The desktop mix, optionally without one application's process tree.
class cCaptureAudioLoopbackSrc : public cCaptureAudioSrc {
 public:
  std::string getSourceElement() override;
  // Looks the running application up once; true when it will be left out.
  bool excludeApplication(const std::string& executableName);

 private:
  uint32_t excludedPid = 0;
};

class cCaptureAudioNdiSrc : public cCaptureAudioSrc {
 public:
  explicit cCaptureAudioNdiSrc(std::string ndiName) : ndiName(std::move(ndiName)) { needs48k = true; }
  std::string getSourceElement() override;

 private:
  std::string ndiName;
};

// A tick every second with a marker every fifth.
class cCaptureAudioTestSrc : public cCaptureAudioSrc {
 public:
  std::string getSourceElement() override;

 private:
  float frequency = 440.0f;
  int32_t tickIntervalMs = 1000;
  float volume = 0.4f;
  int32_t markerTickPeriod = 5;
  int32_t sinePeriodsPerTick = 200;
};

// The sound of the process tree that owns one window, given by a title part
// (byName) or by the window handle as decimal text.
class cCaptureAudioWindowSrc : public cCaptureAudioSrc {
 public:
  cCaptureAudioWindowSrc(bool byName, std::string window);
  std::string getSourceElement() override;
  // False when no process owns the window (none found, or no window named):
  // the source text would then name process 0.
  bool hasTargetProcess() const { return targetPid != "0"; }

 private:
  bool byName;
  std::string window;
  std::string targetPid;
};

}  // namespace korr::qor
