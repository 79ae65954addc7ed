#pragma once

// The NDI runtime as the engine sees it. This host has no NDI runtime, so a
// stand-in of our own answers its entry points: the engine links these at
// load time, and the engine's NDI elements load the same library again by
// file name and reach it through the function table of NDIlib_v4_load.
//
// The stand-in is driven by a script: senders that appear and vanish, and
// per sender a list of video and audio steps (frame generators and gaps).
// Tests set it in-process (korr::qor::platform::ndi below) or name a JSON
// script file in QOR_NDI_STANDIN_SCRIPT for a subprocess. Without a script
// the runtime runs and sees no sender.
//
// As a real runtime does, a receiver reaches its sender by the source's URL
// address (by name only when the address is empty), gets its pictures in the
// colour format it asked for and no video at the audio-only bandwidth. A
// receiver asked for a colour format or bandwidth the runtime does not know
// is not made, and frames still held when a receiver is destroyed are
// reclaimed with a line on standard error.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A time that the sender did not give.
#define QOR_NDI_TIME_NONE INT64_MAX
#define QOR_NDI_FOURCC(a, b, c, d)                                                           \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

// What a capture answers.
enum {
  QOR_NDI_FRAME_NONE = 0,
  QOR_NDI_FRAME_VIDEO = 1,
  QOR_NDI_FRAME_AUDIO = 2,
  QOR_NDI_FRAME_METADATA = 3,
  QOR_NDI_FRAME_ERROR = 4,
  QOR_NDI_FRAME_STATUS_CHANGE = 100
};

enum { QOR_NDI_BANDWIDTH_LOWEST = 0, QOR_NDI_BANDWIDTH_AUDIO_ONLY = 10, QOR_NDI_BANDWIDTH_HIGHEST = 100 };
// The layouts a receiver asks for: without alpha the first, with alpha the
// second; "fastest" is UYVY or UYVA, "best" keeps 16-bit pictures as P216 or
// PA16 and gives the others as "fastest" does.
enum {
  QOR_NDI_COLOR_BGRX_BGRA = 0,
  QOR_NDI_COLOR_UYVY_BGRA = 1,
  QOR_NDI_COLOR_RGBX_RGBA = 2,
  QOR_NDI_COLOR_UYVY_RGBA = 3,
  QOR_NDI_COLOR_FASTEST = 100,
  QOR_NDI_COLOR_BEST = 101
};
enum { QOR_NDI_PROGRESSIVE = 1 };

typedef struct QorNdiSource {
  const char* name;        // "MACHINE (SOURCE)"
  const char* urlAddress;  // where the sender is reached
} QorNdiSource;

typedef struct QorNdiFinderSettings {
  bool showLocalSources;
  const char* groups;
  const char* extraIps;
} QorNdiFinderSettings;

typedef struct QorNdiVideoFrame {
  int width;
  int height;
  uint32_t fourCC;
  int frameRateN;
  int frameRateD;
  float aspectRatio;
  int frameFormat;
  int64_t timecode;  // 100 ns units or QOR_NDI_TIME_NONE
  uint8_t* data;
  int lineStride;        // bytes
  const char* metadata;  // XML text or null
  int64_t timestamp;     // 100 ns units or QOR_NDI_TIME_NONE
} QorNdiVideoFrame;

typedef struct QorNdiAudioFrame {
  int sampleRate;
  int channels;
  int samples;  // per channel
  int64_t timecode;
  float* data;        // planar 32-bit float
  int channelStride;  // bytes between two channels' first samples
  const char* metadata;
  int64_t timestamp;
} QorNdiAudioFrame;

typedef struct QorNdiAudioInterleaved16 {
  int sampleRate;
  int channels;
  int samples;
  int64_t timecode;
  int referenceLevel;  // dB
  int16_t* data;       // samples x channels values, written by the runtime
} QorNdiAudioInterleaved16;

typedef struct QorNdiMetadataFrame {
  int length;
  int64_t timecode;
  char* data;
} QorNdiMetadataFrame;

typedef struct QorNdiRecvSettings {
  QorNdiSource source;
  int colorFormat;
  int bandwidth;
  bool allowVideoFields;
  const char* name;
} QorNdiRecvSettings;

// Per media kind; frames received or dropped (performance), or waiting (queue).
typedef struct QorNdiRecvPerformance {
  int64_t videoFrames;
  int64_t audioFrames;
  int64_t metadataFrames;
} QorNdiRecvPerformance;

typedef struct QorNdiRecvQueue {
  int videoFrames;
  int audioFrames;
  int metadataFrames;
} QorNdiRecvQueue;

typedef struct QorNdiFinder* QorNdiFinderInstance;
typedef struct QorNdiReceiver* QorNdiRecvInstance;

// The function table handed out by NDIlib_v4_load.
typedef struct NDIlib_v4 {
  bool (*initialize)(void);
  void (*destroy)(void);
  const char* (*version)(void);
  QorNdiFinderInstance (*find_create_v2)(const QorNdiFinderSettings* settings);
  void (*find_destroy)(QorNdiFinderInstance finder);
  const QorNdiSource* (*find_get_current_sources)(QorNdiFinderInstance finder, uint32_t* count);
  bool (*find_wait_for_sources)(QorNdiFinderInstance finder, uint32_t timeoutMs);
  QorNdiRecvInstance (*recv_create_v3)(const QorNdiRecvSettings* settings);
  void (*recv_destroy)(QorNdiRecvInstance receiver);
  void (*recv_connect)(QorNdiRecvInstance receiver, const QorNdiSource* source);
  int (*recv_capture_v2)(QorNdiRecvInstance receiver, QorNdiVideoFrame* video, QorNdiAudioFrame* audio,
                         QorNdiMetadataFrame* metadata, uint32_t timeoutMs);
  void (*recv_free_video_v2)(QorNdiRecvInstance receiver, const QorNdiVideoFrame* video);
  void (*recv_free_audio_v2)(QorNdiRecvInstance receiver, const QorNdiAudioFrame* audio);
  void (*recv_get_performance)(QorNdiRecvInstance receiver, QorNdiRecvPerformance* total,
                               QorNdiRecvPerformance* dropped);
  void (*recv_get_queue)(QorNdiRecvInstance receiver, QorNdiRecvQueue* queue);
  void (*util_audio_to_interleaved_16s_v2)(const QorNdiAudioFrame* source, QorNdiAudioInterleaved16* target);
} NDIlib_v4;

typedef const NDIlib_v4* (*QorNdiLoadEntry)(void);

// The entries linked at load time (the same functions the table holds).
bool NDIlib_initialize(void);
void NDIlib_destroy(void);
const char* NDIlib_version(void);
QorNdiFinderInstance NDIlib_find_create_v2(const QorNdiFinderSettings* settings);
void NDIlib_find_destroy(QorNdiFinderInstance finder);
const QorNdiSource* NDIlib_find_get_current_sources(QorNdiFinderInstance finder, uint32_t* count);
bool NDIlib_find_wait_for_sources(QorNdiFinderInstance finder, uint32_t timeoutMs);
const NDIlib_v4* NDIlib_v4_load(void);

#ifdef __cplusplus
}

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korr::qor::platform {
// Number of initialisations not yet destroyed; for tests.
int ndiRuntimeUsers();
}  // namespace korr::qor::platform

namespace korr::qor::platform::ndi {

// One step of a sender's video or audio: a run of frames of one format, or a
// pause in which the sender sends nothing.
struct MediaStep {
  int64_t frames = -1;  // frames of this step; -1: for ever
  int gapMs = 0;        // > 0: a gap of that length instead of frames
  // Video. The sender's own layout; a receiver gets it in the colour format
  // it asked for (deliveredFourCC). A FourCC outside the eight layouts of
  // the runtime is handed out as it is, for tests of a receiver's refusal.
  std::string fourCC = "UYVY";
  int width = 320;
  int height = 240;
  int rateN = 30;
  int rateD = 1;
  int stride = 0;  // 0: the format's own line length
  std::string metadata;
  // Audio
  int sampleRate = 48000;
  int channels = 2;
  int samples = 1024;
  // Whether frames carry the sender's clock.
  bool timecode = true;
  bool timestamp = true;
};

struct Sender {
  std::string name;
  // Receivers that were given an address connect by it: two senders of one
  // name are told apart by theirs.
  std::string url;
  int64_t appearMs = 0;   // after the script was set
  int64_t vanishMs = -1;  // -1: stays
  // Paced: frames come at their rate from the connection on, and a receiver
  // that falls behind by more than a few frames loses the oldest. Unpaced:
  // each frame is there as soon as it is asked for.
  bool paced = true;
  std::vector<MediaStep> video;
  std::vector<MediaStep> audio;
};

struct Script {
  bool initialize = true;
  std::string version = "Qor NDI stand-in 6.1.0.3";
  std::vector<Sender> senders;
};

// The time the runtime keeps: when senders appear and vanish, when their
// frames are due and how long their gaps last, and when a finder's or a
// receiver's wait times out. The steady clock, unless a test sets a clock
// of its own, which it then moves itself, so that what a receiver gets
// depends on that clock alone and not on how fast the machine runs.
class RuntimeClock {
 public:
  virtual ~RuntimeClock() = default;
  // The time since the clock's own origin.
  virtual std::chrono::nanoseconds now() = 0;
  // Blocks until the clock reads deadline or later; it may return sooner,
  // and the runtime then reads the time again. The runtime is unlocked
  // meanwhile, and a change of the script does not cut the wait short.
  virtual void waitUntil(std::chrono::nanoseconds deadline) = 0;
};
// nullptr: back to the steady clock. The script's times count on the new
// clock from the call; set it before any receiver is made.
void setClock(std::shared_ptr<RuntimeClock> clock);

// Replaces the script (and with it every sender); times count from now.
// The JSON form: {"initialize": bool, "version": text, "senders": [{"name":
// text or an array of byte values, "url", "appear_ms", "vanish_ms", "paced",
// "video": [steps], "audio": [steps]}]}; a step holds "frames" or "gap_ms",
// and "fourcc", "width", "height", "rate" ("N/D" or N), "stride",
// "metadata", "sample_rate", "channels", "samples", "timecode", "timestamp".
void setScript(const Script& script);
// The JSON form of a script, as in the script file; throws on bad text.
Script parseScript(const std::string& json);
void addSender(const Sender& sender);
void removeSender(const std::string& name);

// Frames handed out and not yet freed, over all receivers.
int outstandingFrames();
// Frames a destroyed receiver still held (reclaimed by the destroy).
int reclaimedFrames();
int liveReceivers();

// What a receiver was made with (and, for the source, last connected to).
struct ReceiverSettings {
  std::string sourceName;
  std::string sourceUrl;
  int colorFormat = 0;
  int bandwidth = 0;
  bool allowVideoFields = false;
  std::string name;
};
// The settings of every receiver alive, oldest first.
std::vector<ReceiverSettings> receiverSettings();

// The layout a receiver asking for colorFormat gets of a sender's native
// FourCC; empty for a colour format the runtime does not know.
std::string deliveredFourCC(const std::string& native, int colorFormat);

// What the generators write, so that tests can compare sample by sample.
// Video: byte b of line y of plane p of frame f (byte formats), or the
// 16-bit sample s of line y of plane p (P216/PA16).
uint8_t videoPatternByte(int64_t frame, int plane, int y, int b);
uint16_t videoPatternWord(int64_t frame, int plane, int y, int s);
// Audio: the value of sample n (counted from the connection) of channel c,
// as the 16-bit conversion gives it.
int16_t audioPatternSample(int64_t n, int channel);

// The variable naming the script file of a subprocess.
inline constexpr const char* kScriptVariable = "QOR_NDI_STANDIN_SCRIPT";

}  // namespace korr::qor::platform::ndi
#endif
