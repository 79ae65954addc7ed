#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/EncodingChoices.h"
#include "streaming/StreamingOutputs.h"

namespace korr::qor {

// Program-wide defaults that other parts of the engine compare against.
inline constexpr const char* kDefaultExcludedApplication = "Wendro Live.exe";
inline constexpr const char* kDefaultVideoCaptureApi = "dxgi";

// 5 is not used.
enum class VideoSourceKind : int { MONITOR = 0, WINDOW = 1, NDI = 2, BLACKMAGIC = 3, TEST = 4, INPUT = 6 };
enum class AudioSourceKind : int { BLACKMAGIC = 0, TEST = 1, DEFAULT = 2, WINDOW = 3, NDI = 4, FILE = 5 };
enum class VideoCodec : int { H264 = 0, H265 = 1 };
enum class StatsPrintFormat : int { PLAIN = 0, JSON = 1 };

// Everything one run (or one web API / performance-test pipeline) was asked
// to do. Text fields stay absent until an option or fillDefaults() sets them,
// because the checks tell absent, empty and non-empty apart. Flags are ints
// so the option parser can write them directly.
class cAppArguments {
 public:
  using Text = std::optional<std::string>;

  cAppArguments() = default;

  // 0 on success, 300 when the option parser refuses argv, 101 when the
  // checks refuse the output. Lower-cases argv's elements in place (with
  // exemptions) and lets the option parser reorder and remove elements.
  // The standard help options print the help and end the process: only the
  // real command line comes through here.
  int parse(int argc, char** argv, bool skipChecks);
  // Same table and checks for one line of arguments; help options are
  // unknown options there (300), so no line can end the process.
  int parseArgumentString(const std::string& text, bool skipChecks);
  // The same for elements already split (after the program name), each
  // taken whole: a value holding blanks stays one argument.
  int parseArgumentElements(std::vector<std::string> elements, bool skipChecks);
  void fillDefaults();

  StreamingKind getStreamingKind() const;
  VideoSourceKind getVideoSourceKind() const;
  AudioSourceKind getAudioSourceKind() const;
  // 0 auto, 1 wav, 2 mp4.
  int getAudioFileFormat() const;
  VideoCodec getVideoCodec() const;
  H264Encoder getH264Encoder() const;
  H265Encoder getH265Encoder() const;
  ProcessingUnit getProcessingUnit() const;
  // "wgc", "dxgi" or "gdi".
  std::string getVideoCaptureApi() const;
  StatsPrintFormat getStatsPrintFormat() const;
  // 30/1 unless the framerate option holds a valid positive fraction.
  bool getFramerate(int& num, int& den) const;
  // 0 for "auto"; otherwise the leading integer of the text.
  int32_t getWidthPixels() const;
  int32_t getHeightPixels() const;
  int32_t getMaxWidthPixels() const;
  int32_t getMaxHeightPixels() const;
  bool isCaptureCursor() const;
  bool isHdr() const;
  bool isCaptureMouseClick() const;
  bool isAudioCodecAac() const;
  // "UNDEFINED" when absent.
  std::string getUrl() const;

  // Copies; the empty text when absent.
  std::string getProtocol() const { return text(protocol); }
  std::string getSnapshotPath() const { return text(snapshotPath); }
  std::string getVideoSourceId() const { return text(videoSourceId); }
  std::string getVideoSourceName() const { return text(videoSourceName); }
  std::string getAudioSourceId() const { return text(audioSourceId); }
  std::string getAudioSourceName() const { return text(audioSourceName); }
  std::string getAudioSourceFilePath() const { return text(audioSourceFilePath); }
  std::string getExcludeAppAudio() const { return text(excludeAppAudio); }
  std::string getAudioBandwidth() const { return text(audioBandwidth); }
  std::string getAudioBitrateType() const { return text(audioBitrateType); }
  std::string getAudioType() const { return text(audioType); }
  std::string getVideoPixelFormat() const { return text(videoPixelFormat); }
  std::string getListSourceDevicesPrintFormat() const { return text(listSourceDevicesPrintFormat); }
  std::string getPerformanceTestCfgFile() const { return text(performanceTestCfgFile); }
  std::string getPerformanceTestOutFile() const { return text(performanceTestOutFile); }
  std::string getArgumentLine() const { return argumentLine; }
  std::string getWebApiAddress() const { return webApiAddress; }

  int32_t listNdiSources = 0;
  int32_t listSourceDevices = 0;
  int32_t listWindows = 0;
  int32_t version = 0;
  int32_t ndiSupported = 0;
  int32_t noStatsPrint = 1;
  int32_t skipEncoding = 0;
  int32_t performanceTest = 0;
  Text framerate;
  int32_t bitrate = 5000;  // kbps
  Text width;
  Text height;
  Text maxWidth;
  Text maxHeight;
  Text videoCodec;
  Text url;
  Text videoSourceId;
  Text videoSourceName;
  Text videoSourceType;
  Text videoCaptureApi;
  Text audioSourceType;
  Text audioSourceFileFormat;
  Text protocol;  // RTSP transport
  Text streamingProtocol;
  Text snapshotPath;
  Text audioSourceId;
  Text audioSourceName;
  Text audioSourceFilePath;
  Text audioCodec;
  Text excludeAppAudio;
  Text audioBandwidth;
  int32_t audioBitrate = 64000;  // bps
  Text audioBitrateType;
  Text audioType;
  int32_t audioFrameSize = 20;  // ms
  int32_t audioBitrateAac = 0;  // bps, 0 lets the encoder choose
  int32_t audioNumChannels = 2;
  int32_t numThreadsVideoEncoding = 4;
  int32_t numSlicesH264Encoding = 4;
  Text hdr;
  Text videoPixelFormat;
  Text captureCursor;
  Text captureMouseClick;
  uint32_t streamingBitrateKbps = 0;
  int32_t verticalFlip = 0;
  int32_t audioEnabled = 0;
  int32_t audioWindowByName = 0;
  int32_t videoWindowByName = 0;
  Text listSourceDevicesPrintFormat;
  Text statsPrintFormat;
  Text performanceTestCfgFile;
  Text performanceTestOutFile;
  Text videoEncodingProcessingUnit;
  Text h264Encoder;
  Text h265Encoder;
  std::string argumentLine;
  // The elements behind argumentLine, each whole.
  std::vector<std::string> argumentElements;
  int32_t duration = 0;  // seconds
  int32_t webApiMode = 0;
  std::string webApiAddress = "127.0.0.1";
  uint16_t webApiPort = 53001;
  uint16_t webApiPortRangeSize = 9;

 private:
  enum class HelpOptions { Enabled, Disabled };
  int parseVector(int argc, char** argv, bool skipChecks, HelpOptions help);
  // Runs the option table over argv; false (and the message on standard
  // error) when the parser refuses it. Collected non-option arguments are
  // appended to positional.
  bool runOptionParser(int& argc, char**& argv, HelpOptions help, std::vector<std::string>& positional);
  int check(const std::vector<std::string>& positional);
  static std::string text(const Text& value) { return value.value_or(std::string()); }
};

}  // namespace korr::qor
