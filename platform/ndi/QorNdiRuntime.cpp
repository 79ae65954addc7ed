// The stand-in NDI runtime: senders and their frames come from a script, and
// every frame handed out is tracked until it comes back.
#include "QorNdiRuntime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace ndi = korr::qor::platform::ndi;
// A time on the runtime's clock (the steady clock unless a test set one).
using Time = std::chrono::nanoseconds;

// The source list a finder gives out is made of C strings that point into handedOut, so handedOut
// must stay unchanged while array is in use. Both last until the next request for the current
// sources or until the finder is destroyed. The list in known is separate: it is what the last
// successful wait saw.
struct QorNdiFinder {
  std::vector<std::pair<std::string, std::string>> known;
  std::vector<std::pair<std::string, std::string>> handedOut;
  std::vector<QorNdiSource> array;
};

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;               // 100 ns units
constexpr int64_t kTimecodeBase = 36000 * kUnitsPerSecond;  // the senders' clocks read ten hours
// A paced receiver that falls further behind than this many frames loses the oldest ones in
// advance(), and queued() never reports more.
constexpr int64_t kMaxQueuedVideo = 4;
constexpr int64_t kMaxQueuedAudio = 16;

// Ends the process, so code after a failed check can rely on the condition it tested.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "NDI stand-in runtime: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// One receiver's place in one stream of a sender's script. inStep starts again with each step,
// while frameIndex, samplesSent and mediaTime run on across steps, so patterns and times continue
// without a jump. On a paced sender due is when the next frame is ready; frames of an unpaced
// sender leave it where it is.
struct Cursor {
  size_t step = 0;
  int64_t inStep = 0;
  int64_t frameIndex = 0;
  int64_t samplesSent = 0;
  int64_t mediaTime = 0;  // 100 ns units of the sender's own clock since the connection
  Time due{0};
  int64_t delivered = 0;
  int64_t dropped = 0;
};

// Serials start at 1 and are not reused, so 0 can mean "not connected". A sender that is replaced
// by one of the same name gets a new serial, which makes receivers connect afresh.
struct SenderEntry {
  ndi::Sender script;
  uint64_t serial = 0;
};

}  // namespace

struct QorNdiReceiver {
  uint64_t serial = 0;  // creation order
  std::string sourceName;
  std::string sourceUrl;
  bool hasSource = false;
  int colorFormat = 0;
  int bandwidth = QOR_NDI_BANDWIDTH_HIGHEST;
  bool allowVideoFields = false;
  std::string name;
  uint64_t connectedSerial = 0;  // 0: not connected to a sender
  // Wall clock time of the connection in 100 ns units; a frame's timestamp is this plus the
  // cursor's mediaTime.
  int64_t timestampBase = 0;
  Cursor video, audio;
};

namespace {

// Remembers who received a buffer and as what, so that freeing it can be checked. The metadata
// pointer is kept here because the text is released together with the data.
struct FrameRecord {
  QorNdiReceiver* receiver;
  int kind;
  char* metadata;
};

// The mutex guards all the fields. Functions that take a Runtime& expect the caller to hold it.
struct Runtime {
  std::mutex mutex;
  std::condition_variable changed;
  bool scriptChosen = false;
  bool initializeAnswer = true;
  std::string version = ndi::Script().version;
  std::vector<SenderEntry> senders;
  uint64_t nextSerial = 1;
  std::shared_ptr<ndi::RuntimeClock> clock;  // none: the steady clock
  Time epoch{0};
  std::set<QorNdiReceiver*> receivers;
  uint64_t nextReceiverSerial = 1;
  // Keyed by the frame's data pointer, the value by which a caller names the frame when it frees
  // it.
  std::map<const void*, FrameRecord> frames;
  int reclaimed = 0;
};

Runtime& runtime() {
  static Runtime* instance = new Runtime();  // lives to the end: other libraries' destructors may still call in
  return *instance;
}

// Counts successful initialise calls. It is atomic because NDIlib_destroy and ndiRuntimeUsers use
// it without taking the runtime's mutex.
std::atomic<int> users{0};

Time nowOf(const Runtime& rt) {
  if (rt.clock) return rt.clock->now();
  return std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
}

// Waits, the runtime unlocked, until the runtime's clock reads `until` (or
// sooner); on the steady clock a change of the script cuts it short.
void waitUntil(Runtime& rt, std::unique_lock<std::mutex>& lock, Time until) {
  // The local copy keeps the clock alive while the mutex is released, since setClock may replace
  // rt.clock in the meantime.
  if (std::shared_ptr<ndi::RuntimeClock> clock = rt.clock) {
    lock.unlock();
    clock->waitUntil(until);
    lock.lock();
    return;
  }
  rt.changed.wait_until(lock, std::chrono::steady_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(until)));
}

// Replaces all senders and restarts the script's time at zero. Serials go on counting, so no
// receiver still matches its old sender, and the next capture starts the new script from its first
// step.
void applyScript(Runtime& rt, const ndi::Script& script) {
  rt.initializeAnswer = script.initialize;
  rt.version = script.version;
  rt.senders.clear();
  for (const ndi::Sender& sender : script.senders) rt.senders.push_back({sender, rt.nextSerial++});
  rt.epoch = nowOf(rt);
  rt.scriptChosen = true;
}

// The script file of a subprocess is read at the first use of the runtime.
void chooseScript(Runtime& rt) {
  if (rt.scriptChosen) return;
  // Set before the file is read, so a file that is absent or does not parse is reported once and
  // not tried again at each call.
  rt.scriptChosen = true;
  const char* path = std::getenv(ndi::kScriptVariable);
  if (!path || !*path) return;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    // Parsing finishes before anything is applied, so an error in the file leaves the runtime's
    // state as it was.
    applyScript(rt, ndi::parseScript(text.str()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "NDI stand-in runtime: script %s not used: %s\n", path, error.what());
  }
}

// The usual way into the runtime: the returned lock is held for as long as the caller keeps it,
// and the script has been chosen by then.
std::unique_lock<std::mutex> lockRuntime() {
  Runtime& rt = runtime();
  std::unique_lock<std::mutex> lock(rt.mutex);
  chooseScript(rt);
  return lock;
}

// Drops fractions of a millisecond: 1.9 ms after the epoch counts as 1.
int64_t elapsedMs(const Runtime& rt, Time now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - rt.epoch).count();
}

// The start is included and the end is not: with appearMs 100 and vanishMs 300 a sender is seen
// from 100 to 299. A negative vanishMs means it stays.
bool visible(const Runtime& rt, const SenderEntry& sender, Time now) {
  const int64_t at = elapsedMs(rt, now);
  return at >= sender.script.appearMs && (sender.script.vanishMs < 0 || at < sender.script.vanishMs);
}

std::vector<std::pair<std::string, std::string>> visibleSources(const Runtime& rt, Time now) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const SenderEntry& sender : rt.senders)
    if (visible(rt, sender, now)) out.emplace_back(sender.script.name, sender.script.url);
  return out;
}

// The next moment at which a sender appears or vanishes.
Time nextTransition(const Runtime& rt, Time now) {
  // Stays at the maximum when no change lies ahead, so callers combine it with their own deadline
  // through std::min.
  Time next = Time::max();
  const int64_t at = elapsedMs(rt, now);
  for (const SenderEntry& sender : rt.senders) {
    for (int64_t edge : {sender.script.appearMs, sender.script.vanishMs}) {
      // Only edges after the current millisecond count. An edge already reached would make the
      // wait return at once, and the caller's loop would spin. The -1 of a sender that never
      // vanishes is left out too.
      if (edge >= 0 && edge > at) next = std::min(next, rt.epoch + std::chrono::milliseconds(edge));
    }
  }
  return next;
}

// The sender a receiver reaches: by the address it was given, the one of
// that name first; by name alone only without an address.
const SenderEntry* visibleSender(const Runtime& rt, const QorNdiReceiver& receiver, Time now) {
  if (!receiver.hasSource) return nullptr;
  // Holds the first sender at the address until one with the right name turns up. If A and B share
  // an address, asking for B gives B, and asking for an unknown name at that address gives A.
  const SenderEntry* byUrl = nullptr;
  for (const SenderEntry& sender : rt.senders) {
    if (!visible(rt, sender, now)) continue;
    const bool sameName = sender.script.name == receiver.sourceName;
    if (receiver.sourceUrl.empty()) {
      if (sameName) return &sender;
    } else if (sender.script.url == receiver.sourceUrl) {
      if (sameName) return &sender;
      if (!byUrl) byUrl = &sender;
    }
  }
  return byUrl;
}

// Looks the pointer up in the set of living receivers without reading through it, so a destroyed
// receiver is recognised before its memory is touched.
QorNdiReceiver* checkedReceiver(Runtime& rt, QorNdiRecvInstance receiver) {
  if (!rt.receivers.count(receiver)) fail("call on a receiver that does not exist (destroyed or never made)");
  return receiver;
}

// 100 ns units one frame of the step lasts; a step without a usable rate
// still paces its frames.
int64_t videoDuration(const ndi::MediaStep& step) {
  // Without a usable rate a frame lasts 40 ms; this also keeps a zero rate out of the division
  // below.
  if (step.rateN <= 0 || step.rateD <= 0) return kUnitsPerSecond / 25;
  // Integer division rounds down: 30000/1001 gives 10000000 * 1001 / 30000 = 333666 units, about
  // 33.37 ms.
  return kUnitsPerSecond * step.rateD / step.rateN;
}
int64_t audioDuration(const ndi::MediaStep& step) {
  // The fallback for audio is 20 ms. Otherwise 1600 samples at 48000 Hz last 333333 units.
  if (step.sampleRate <= 0 || step.samples <= 0) return kUnitsPerSecond / 50;
  return kUnitsPerSecond * step.samples / step.sampleRate;
}

Time toClock(int64_t units) { return Time(units * 100); }

// Later means the cursor's due time tells when to try again. Never means the script has run out,
// so due must not be used for waiting.
enum class Readiness { Ready, Later, Never };

// Moves the cursor over gaps, finished steps and frames lost by a paced
// receiver that fell behind; answers whether the frame at the cursor can go.
Readiness advance(Cursor& cursor, const std::vector<ndi::MediaStep>& steps, bool paced, bool video, Time now) {
  while (cursor.step < steps.size()) {
    const ndi::MediaStep& step = steps[cursor.step];
    // A step with a gap carries no frames; it only moves the times forward.
    if (step.gapMs > 0) {
      // A paced stream adds the gap to its schedule, an unpaced one to the present. With due at
      // 1000 ms, now at 1050 ms and a gap of 200 ms, the next frame is due at 1200 ms when paced
      // and at 1250 ms when not.
      cursor.due = (paced ? cursor.due : std::max(cursor.due, now)) + std::chrono::milliseconds(step.gapMs);
      cursor.mediaTime += int64_t(step.gapMs) * 10000;
      ++cursor.step;
      cursor.inStep = 0;
      continue;
    }
    // A negative frame count never ends, so steps after such a step are not reached.
    if (step.frames >= 0 && cursor.inStep >= step.frames) {
      ++cursor.step;
      cursor.inStep = 0;
      continue;
    }
    if (now < cursor.due) return Readiness::Later;
    if (paced) {
      const int64_t duration = video ? videoDuration(step) : audioDuration(step);
      // Whole frames that have passed since the one at the cursor fell due. At 25 frames a second
      // with due 400 ms ago this is 10; the video limit is 4, so 6 are lost and due moves on by
      // 240 ms. The next pass finds 4 and lets the frame go.
      const int64_t behind = (now - cursor.due) / toClock(duration);
      const int64_t limit = video ? kMaxQueuedVideo : kMaxQueuedAudio;
      if (behind > limit) {
        int64_t lost = behind - limit;
        // Losses stop at the end of the step, because the next step may have another frame
        // duration; the loop then works out the rest with that one.
        if (step.frames >= 0) lost = std::min(lost, step.frames - cursor.inStep);
        // Every counter moves as if the lost frames had been sent, so the next picture, sample and
        // timecode show the hole. Only delivered stays as it is.
        cursor.inStep += lost;
        cursor.frameIndex += lost;
        if (!video) cursor.samplesSent += lost * step.samples;
        cursor.mediaTime += lost * duration;
        cursor.due += toClock(lost * duration);
        cursor.dropped += lost;
        continue;
      }
    }
    return Readiness::Ready;
  }
  return Readiness::Never;
}

// Estimates the waiting frames from the current step alone and leaves the cursor unmoved. With 40
// ms frames and due 100 ms ago, two whole frames have passed and the one at the cursor makes
// three. An unpaced sender has no schedule, so its answer is 0.
int queued(const Cursor& cursor, const std::vector<ndi::MediaStep>& steps, bool paced, bool video, Time now) {
  if (!paced || cursor.step >= steps.size() || steps[cursor.step].gapMs > 0 || now < cursor.due) return 0;
  const ndi::MediaStep& step = steps[cursor.step];
  const int64_t duration = video ? videoDuration(step) : audioDuration(step);
  const int64_t waiting = (now - cursor.due) / toClock(duration) + 1;
  return int(std::min(waiting, video ? kMaxQueuedVideo : kMaxQueuedAudio));
}

// Runs after the frame has been built, because building reads these counters for the frame being
// sent. An unpaced sender keeps its due time, so its next frame is ready at once.
void finishFrame(Cursor& cursor, int64_t duration, bool paced) {
  ++cursor.inStep;
  ++cursor.frameIndex;
  ++cursor.delivered;
  cursor.mediaTime += duration;
  if (paced) cursor.due += toClock(duration);
}

// Pads a short text with spaces and ignores what follows the fourth character.
uint32_t fourCCOf(const std::string& text) {
  char c[4] = {' ', ' ', ' ', ' '};
  for (size_t i = 0; i < 4 && i < text.size(); ++i) c[i] = text[i];
  return QOR_NDI_FOURCC(c[0], c[1], c[2], c[3]);
}

// The planes of a picture lie one after another with equal line length and height. With words set,
// a sample is 16 bits wide and the pattern is written per sample instead of per byte.
struct Layout {
  int lineBytes;
  int planes;
  bool words;
};

bool hasAlpha(const std::string& fourCC) {
  return fourCC == "UYVA" || fourCC == "BGRA" || fourCC == "RGBA" || fourCC == "PA16";
}

bool isRuntimeLayout(const std::string& fourCC) {
  for (const char* known : {"UYVY", "UYVA", "BGRX", "BGRA", "RGBX", "RGBA", "P216", "PA16"})
    if (fourCC == known) return true;
  return false;
}

bool knownColorFormat(int format) {
  switch (format) {
    case QOR_NDI_COLOR_BGRX_BGRA:
    case QOR_NDI_COLOR_UYVY_BGRA:
    case QOR_NDI_COLOR_RGBX_RGBA:
    case QOR_NDI_COLOR_UYVY_RGBA:
    case QOR_NDI_COLOR_FASTEST:
    case QOR_NDI_COLOR_BEST: return true;
    default: return false;
  }
}

bool knownBandwidth(int bandwidth) {
  return bandwidth == QOR_NDI_BANDWIDTH_LOWEST || bandwidth == QOR_NDI_BANDWIDTH_AUDIO_ONLY ||
         bandwidth == QOR_NDI_BANDWIDTH_HIGHEST;
}

// A width of 1920 gives 3840 bytes a line for UYVY and 7680 for BGRA; PA16 has three planes of
// 3840 bytes a line. An unlisted code is sized like UYVY.
Layout layoutOf(const std::string& fourCC, int width) {
  if (fourCC == "UYVY") return {width * 2, 1, false};
  if (fourCC == "UYVA") return {width * 2, 2, false};
  if (fourCC == "BGRA" || fourCC == "BGRX" || fourCC == "RGBA" || fourCC == "RGBX") return {width * 4, 1, false};
  if (fourCC == "P216") return {width * 2, 2, true};
  if (fourCC == "PA16") return {width * 2, 3, true};
  return {width * 2, 1, false};
}

// Allocated with malloc because freeFrame and recvDestroy release it with free. An empty text
// becomes null, which free accepts.
char* copyText(const std::string& text) {
  if (text.empty()) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Expects advance() to have answered Ready for this step, and finishFrame() to follow. The buffer
// and the metadata belong to the runtime's frame table until the receiver frees the frame or is
// destroyed.
void makeVideoFrame(Runtime& rt, QorNdiReceiver* receiver, const ndi::MediaStep& step, QorNdiVideoFrame* frame) {
  Cursor& cursor = receiver->video;
  const std::string fourCC = ndi::deliveredFourCC(step.fourCC, receiver->colorFormat);
  const Layout layout = layoutOf(fourCC, std::max(step.width, 0));
  // The script's line length is the sender's: a converted picture has the
  // runtime's own.
  const int stride = step.stride > 0 && fourCC == step.fourCC ? step.stride : layout.lineBytes;
  const int height = std::max(step.height, 0);
  // At least one byte is requested, so that a picture without width or height still has an address
  // of its own to be tracked by.
  const size_t size = std::max<size_t>(1, size_t(stride) * height * layout.planes);
  auto* data = static_cast<uint8_t*>(std::malloc(size));
  for (int p = 0; p < layout.planes; ++p) {
    for (int y = 0; y < height; ++y) {
      uint8_t* line = data + (size_t(p) * height + y) * stride;
      if (layout.words) {
        for (int s = 0; s < stride / 2; ++s) {
          const uint16_t word = ndi::videoPatternWord(cursor.frameIndex, p, y, s);
          // The low byte goes first, whatever the byte order of the host.
          line[2 * s] = uint8_t(word & 0xFF);
          line[2 * s + 1] = uint8_t(word >> 8);
        }
      } else {
        for (int b = 0; b < stride; ++b) line[b] = ndi::videoPatternByte(cursor.frameIndex, p, y, b);
      }
    }
  }
  *frame = QorNdiVideoFrame{};
  frame->width = step.width;
  frame->height = step.height;
  frame->fourCC = fourCCOf(fourCC);
  frame->frameRateN = step.rateN;
  frame->frameRateD = step.rateD;
  frame->aspectRatio = step.height > 0 ? float(step.width) / float(step.height) : 0.0f;
  frame->frameFormat = QOR_NDI_PROGRESSIVE;
  // Counts on the sender's clock, while the timestamp below counts from the wall clock at the
  // connection. Both grow by the same mediaTime, and a step can switch either one off.
  frame->timecode = step.timecode ? kTimecodeBase + cursor.mediaTime : QOR_NDI_TIME_NONE;
  frame->timestamp = step.timestamp ? receiver->timestampBase + cursor.mediaTime : QOR_NDI_TIME_NONE;
  frame->data = data;
  frame->lineStride = stride;
  char* metadata = copyText(step.metadata);
  frame->metadata = metadata;
  rt.frames[data] = {receiver, QOR_NDI_FRAME_VIDEO, metadata};
}

// Writes the channels one after another as floats. The pattern lies between -30000 and 30000, so
// the samples stay within about 0.916 of full scale.
void makeAudioFrame(Runtime& rt, QorNdiReceiver* receiver, const ndi::MediaStep& step, QorNdiAudioFrame* frame) {
  Cursor& cursor = receiver->audio;
  const int channels = std::max(step.channels, 0);
  const int samples = std::max(step.samples, 0);
  auto* data = static_cast<float*>(std::malloc(std::max<size_t>(1, size_t(channels) * samples) * sizeof(float)));
  for (int c = 0; c < channels; ++c)
    for (int s = 0; s < samples; ++s)
      data[size_t(c) * samples + s] = float(ndi::audioPatternSample(cursor.samplesSent + s, c)) / 32768.0f;
  *frame = QorNdiAudioFrame{};
  frame->sampleRate = step.sampleRate;
  frame->channels = step.channels;
  frame->samples = step.samples;
  frame->timecode = step.timecode ? kTimecodeBase + cursor.mediaTime : QOR_NDI_TIME_NONE;
  frame->timestamp = step.timestamp ? receiver->timestampBase + cursor.mediaTime : QOR_NDI_TIME_NONE;
  frame->data = data;
  // Counted in bytes: 1600 samples give a stride of 6400.
  frame->channelStride = samples * int(sizeof(float));
  char* metadata = copyText(step.metadata);
  frame->metadata = metadata;
  // Moved here and not in finishFrame, so the next frame's pattern continues at the following
  // sample.
  cursor.samplesSent += samples;
  rt.frames[data] = {receiver, QOR_NDI_FRAME_AUDIO, metadata};
}

// Starts both streams at their first step, due now, so a script plays from the moment of
// connection and not from the sender's appearance. The delivered and dropped counts begin again at
// zero as well.
void connectTo(QorNdiReceiver* receiver, const SenderEntry& sender, Time now) {
  receiver->connectedSerial = sender.serial;
  receiver->video = Cursor{};
  receiver->audio = Cursor{};
  receiver->video.due = now;
  receiver->audio.due = now;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  receiver->timestampBase = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
}

void freeFrame(QorNdiRecvInstance receiver, const void* data, int kind) {
  Runtime& rt = runtime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  checkedReceiver(rt, receiver);
  auto it = rt.frames.find(data);
  // The checks go from existence to owner to kind, and each ends the process, so nothing is
  // released unless all of them hold.
  if (it == rt.frames.end()) fail("frame freed twice, or never handed out");
  if (it->second.receiver != receiver) fail("frame freed through another receiver than the one that gave it");
  if (it->second.kind != kind) fail("frame freed as another kind of frame");
  std::free(it->second.metadata);
  std::free(const_cast<void*>(data));
  rt.frames.erase(it);
}

}  // namespace

extern "C" {

bool NDIlib_initialize(void) {
  auto lock = lockRuntime();
  // A script can refuse the start; the call is then not counted, and creating finders and
  // receivers gives null while the count is zero.
  if (!runtime().initializeAnswer) return false;
  users.fetch_add(1);
  return true;
}

void NDIlib_destroy(void) {
  // A destroy without a matching initialise must not drive the count below
  // zero: the entry calls destroy at exit whatever initialise answered.
  int current = users.load();
  // A failed exchange loads the present count into current, so the test for zero is made again
  // before each new try.
  while (current > 0 && !users.compare_exchange_weak(current, current - 1)) {}
}

// The pointer leads into the runtime's own string and holds until another script sets the version.
const char* NDIlib_version(void) {
  auto lock = lockRuntime();
  return runtime().version.c_str();
}

QorNdiFinderInstance NDIlib_find_create_v2(const QorNdiFinderSettings*) {
  auto lock = lockRuntime();
  if (users.load() == 0) return nullptr;
  return new QorNdiFinder();
}

void NDIlib_find_destroy(QorNdiFinderInstance finder) { delete finder; }

// Rebuilds the list on every call, which ends the life of the one handed out before. It leaves
// known alone, so asking for the list does not use up a change that the next wait should report.
const QorNdiSource* NDIlib_find_get_current_sources(QorNdiFinderInstance finder, uint32_t* count) {
  auto lock = lockRuntime();
  if (!finder) {
    if (count) *count = 0;
    return nullptr;
  }
  finder->handedOut = visibleSources(runtime(), nowOf(runtime()));
  finder->array.clear();
  // Runs only after handedOut is complete, because growing that vector could move the strings
  // these pointers refer to.
  for (const auto& [name, url] : finder->handedOut) finder->array.push_back({name.c_str(), url.c_str()});
  if (count) *count = uint32_t(finder->array.size());
  return finder->array.empty() ? nullptr : finder->array.data();
}

// Answers true when the visible sources differ from those of this finder's last true answer, which
// covers senders that vanish as well as new ones. known starts empty, so the first call returns at
// once if a sender is already visible.
bool NDIlib_find_wait_for_sources(QorNdiFinderInstance finder, uint32_t timeoutMs) {
  if (!finder) return false;
  auto lock = lockRuntime();
  Runtime& rt = runtime();
  const Time deadline = nowOf(rt) + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const Time now = nowOf(rt);
    auto current = visibleSources(rt, now);
    if (current != finder->known) {
      finder->known = std::move(current);
      return true;
    }
    // Tested after the comparison, so a timeout of 0 still looks once.
    if (now >= deadline) return false;
    // Sleeps until the next sender comes or goes, or until the deadline; the loop then looks
    // again, since the wait may also end early.
    waitUntil(rt, lock, std::min(deadline, nextTransition(rt, now)));
  }
}

}  // extern "C"

namespace {

// Copies the texts, so the caller's source need not outlive the call. A source without a name
// counts as no source, even if it has an address.
void setSource(QorNdiReceiver* receiver, const QorNdiSource* source) {
  receiver->hasSource = source && source->name;
  receiver->sourceName = receiver->hasSource ? source->name : "";
  receiver->sourceUrl = receiver->hasSource && source->urlAddress ? source->urlAddress : "";
}

QorNdiRecvInstance recvCreate(const QorNdiRecvSettings* settings) {
  auto lock = lockRuntime();
  // Receivers, like finders, are given out only between a successful initialise and the matching
  // destroy.
  if (users.load() == 0) return nullptr;
  // Asked for what no runtime delivers, the receiver is refused: a caller
  // must not stream on in a format it never asked for.
  if (settings && (!knownColorFormat(settings->colorFormat) || !knownBandwidth(settings->bandwidth))) {
    std::fprintf(stderr, "NDI stand-in runtime: no receiver for colour format %d and bandwidth %d\n",
                 settings->colorFormat, settings->bandwidth);
    std::fflush(stderr);
    return nullptr;
  }
  auto* receiver = new QorNdiReceiver();
  receiver->serial = runtime().nextReceiverSerial++;
  if (settings) {
    setSource(receiver, &settings->source);
    receiver->colorFormat = settings->colorFormat;
    receiver->bandwidth = settings->bandwidth;
    receiver->allowVideoFields = settings->allowVideoFields;
    receiver->name = settings->name ? settings->name : "";
  }
  runtime().receivers.insert(receiver);
  return receiver;
}

// Frees the frames the receiver still has out, so their data pointers are invalid afterwards. Null
// is accepted, but a pointer that is no living receiver ends the process.
void recvDestroy(QorNdiRecvInstance receiver) {
  if (!receiver) return;
  auto lock = lockRuntime();
  Runtime& rt = runtime();
  checkedReceiver(rt, receiver);
  int reclaimedHere = 0;
  for (auto it = rt.frames.begin(); it != rt.frames.end();) {
    if (it->second.receiver == receiver) {
      ++reclaimedHere;
      std::free(it->second.metadata);
      std::free(const_cast<void*>(it->first));
      it = rt.frames.erase(it);
    } else {
      ++it;
    }
  }
  if (reclaimedHere > 0) {
    // A caller that destroys a receiver with frames still out leaks them in
    // a real runtime: said where a test or a user sees it.
    rt.reclaimed += reclaimedHere;
    std::fprintf(stderr, "NDI stand-in runtime: receiver \"%s\" destroyed with %d frame(s) not freed\n",
                 receiver->name.c_str(), reclaimedHere);
    std::fflush(stderr);
  }
  rt.receivers.erase(receiver);
  delete receiver;
}

void recvConnect(QorNdiRecvInstance receiver, const QorNdiSource* source) {
  auto lock = lockRuntime();
  checkedReceiver(runtime(), receiver);
  setSource(receiver, source);
  // Forces a fresh connection at the next capture, so even connecting to the same sender again
  // plays its script from the beginning.
  receiver->connectedSerial = 0;
}

// Returns at most one frame, or QOR_NDI_FRAME_NONE when the deadline passes. The mutex is released
// only while waiting, and the sender is looked up anew on each pass because the script may have
// changed during the wait.
int recvCapture(QorNdiRecvInstance receiver, QorNdiVideoFrame* video, QorNdiAudioFrame* audio,
                QorNdiMetadataFrame* metadata, uint32_t timeoutMs) {
  auto lock = lockRuntime();
  Runtime& rt = runtime();
  checkedReceiver(rt, receiver);
  // Metadata frames are not produced; the structure is only cleared.
  if (metadata) *metadata = QorNdiMetadataFrame{};
  const Time deadline = nowOf(rt) + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const Time now = nowOf(rt);
    // Starts from the deadline or the next change among the senders, and is brought forward below
    // to the due time of a stream that is asked for.
    Time wake = std::min(deadline, nextTransition(rt, now));
    const SenderEntry* sender = visibleSender(rt, *receiver, now);
    if (sender) {
      if (receiver->connectedSerial != sender->serial) connectTo(receiver, *sender, now);
      const ndi::Sender& script = sender->script;
      // Video is tried first, so it wins when both streams are ready. A stream that is not asked
      // for keeps its cursor where it is, and a paced one may then lose frames at the next
      // request.
      if (video && receiver->bandwidth != QOR_NDI_BANDWIDTH_AUDIO_ONLY) {
        const Readiness ready = advance(receiver->video, script.video, script.paced, true, now);
        if (ready == Readiness::Ready) {
          // Read after advance(), which may have moved the cursor on to another step.
          const ndi::MediaStep& step = script.video[receiver->video.step];
          makeVideoFrame(rt, receiver, step, video);
          finishFrame(receiver->video, videoDuration(step), script.paced);
          return QOR_NDI_FRAME_VIDEO;
        }
        if (ready == Readiness::Later) wake = std::min(wake, receiver->video.due);
      }
      if (audio) {
        const Readiness ready = advance(receiver->audio, script.audio, script.paced, false, now);
        if (ready == Readiness::Ready) {
          const ndi::MediaStep& step = script.audio[receiver->audio.step];
          makeAudioFrame(rt, receiver, step, audio);
          finishFrame(receiver->audio, audioDuration(step), script.paced);
          return QOR_NDI_FRAME_AUDIO;
        }
        if (ready == Readiness::Later) wake = std::min(wake, receiver->audio.due);
      }
    }
    // Checked after both streams, so a timeout of 0 still takes a frame that is ready.
    if (now >= deadline) return QOR_NDI_FRAME_NONE;
    waitUntil(rt, lock, wake);
  }
}

void recvFreeVideo(QorNdiRecvInstance receiver, const QorNdiVideoFrame* video) {
  if (!video) fail("no video frame given to free");
  freeFrame(receiver, video->data, QOR_NDI_FRAME_VIDEO);
}

void recvFreeAudio(QorNdiRecvInstance receiver, const QorNdiAudioFrame* audio) {
  if (!audio) fail("no audio frame given to free");
  freeFrame(receiver, audio->data, QOR_NDI_FRAME_AUDIO);
}

// The counts cover the time since the last connection, because connectTo resets the cursors. The
// third value stays 0, as no metadata is sent.
void recvPerformance(QorNdiRecvInstance receiver, QorNdiRecvPerformance* total, QorNdiRecvPerformance* dropped) {
  auto lock = lockRuntime();
  checkedReceiver(runtime(), receiver);
  if (total) *total = {receiver->video.delivered, receiver->audio.delivered, 0};
  if (dropped) *dropped = {receiver->video.dropped, receiver->audio.dropped, 0};
}

void recvQueue(QorNdiRecvInstance receiver, QorNdiRecvQueue* queue) {
  auto lock = lockRuntime();
  Runtime& rt = runtime();
  checkedReceiver(rt, receiver);
  if (!queue) return;
  *queue = QorNdiRecvQueue{};
  const Time now = nowOf(rt);
  const SenderEntry* sender = visibleSender(rt, *receiver, now);
  // Until a capture has connected the receiver to this sender, the cursors do not belong to its
  // script, so both counts stay 0.
  if (!sender || sender->serial != receiver->connectedSerial) return;
  queue->videoFrames = queued(receiver->video, sender->script.video, sender->script.paced, true, now);
  queue->audioFrames = queued(receiver->audio, sender->script.audio, sender->script.paced, false, now);
}

// Expects target->data to have room for samples times channels values. The other fields are filled
// in from the source, but referenceLevel must be set by the caller.
void audioToInterleaved16(const QorNdiAudioFrame* source, QorNdiAudioInterleaved16* target) {
  if (!source || !target || !target->data) return;
  target->sampleRate = source->sampleRate;
  target->channels = source->channels;
  target->samples = source->samples;
  target->timecode = source->timecode;
  // The reference level is in decibels: at 0 a sample of 0.5 becomes 16384, and at 20 the scale is
  // ten times as large.
  const float scale = 32768.0f * std::pow(10.0f, float(target->referenceLevel) / 20.0f);
  for (int c = 0; c < source->channels; ++c) {
    // channelStride is in bytes, so the offset is taken on a byte pointer before the cast back to
    // float.
    const auto* channel = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(source->data) +
                                                         size_t(c) * source->channelStride);
    for (int s = 0; s < source->samples; ++s) {
      const long value = std::lrint(channel[s] * scale);
      // Full scale 1.0 at level 0 gives 32768, one more than fits, and is held at 32767 instead of
      // wrapping to a negative value.
      target->data[size_t(s) * source->channels + c] = int16_t(std::clamp<long>(value, -32768, 32767));
    }
  }
}

// The entries are matched by position, so their order must follow the members of NDIlib_v4.
const NDIlib_v4 kTable = {NDIlib_initialize,
                          NDIlib_destroy,
                          NDIlib_version,
                          NDIlib_find_create_v2,
                          NDIlib_find_destroy,
                          NDIlib_find_get_current_sources,
                          NDIlib_find_wait_for_sources,
                          recvCreate,
                          recvDestroy,
                          recvConnect,
                          recvCapture,
                          recvFreeVideo,
                          recvFreeAudio,
                          recvPerformance,
                          recvQueue,
                          audioToInterleaved16};

}  // namespace

extern "C" const NDIlib_v4* NDIlib_v4_load(void) { return &kTable; }

namespace korr::qor::platform {
int ndiRuntimeUsers() { return users.load(); }
}  // namespace korr::qor::platform

namespace korr::qor::platform::ndi {

// Takes the mutex directly instead of through lockRuntime, so the script file from the environment
// is not read first. Waiting captures and finders are woken once the mutex is free.
void setScript(const Script& script) {
  Runtime& rt = runtime();
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    applyScript(rt, script);
  }
  rt.changed.notify_all();
}

// A null clock brings back the steady clock.
void setClock(std::shared_ptr<RuntimeClock> clock) {
  Runtime& rt = runtime();
  {
    auto lock = lockRuntime();
    rt.clock = std::move(clock);
    // The script's times count on the new clock from now.
    rt.epoch = nowOf(rt);
  }
  rt.changed.notify_all();
}

void addSender(const Sender& sender) {
  Runtime& rt = runtime();
  {
    auto lock = lockRuntime();
    SenderEntry entry{sender, rt.nextSerial++};
    // Times of a sender added later count from its addition.
    const int64_t now = elapsedMs(rt, nowOf(rt));
    // If the script has run for 2000 ms, a sender with appearMs 500 is stored with 2500 and shows
    // up half a second from now.
    entry.script.appearMs += now;
    // A negative value means the sender never vanishes; shifting it would turn it into a real
    // time.
    if (entry.script.vanishMs >= 0) entry.script.vanishMs += now;
    rt.senders.push_back(std::move(entry));
  }
  rt.changed.notify_all();
}

// Removes every sender of that name, and does nothing to the list if there is none. Receivers keep
// their settings and find no such sender at their next look.
void removeSender(const std::string& name) {
  Runtime& rt = runtime();
  {
    auto lock = lockRuntime();
    std::erase_if(rt.senders, [&](const SenderEntry& sender) { return sender.script.name == name; });
  }
  rt.changed.notify_all();
}

int outstandingFrames() {
  auto lock = lockRuntime();
  return int(runtime().frames.size());
}

int reclaimedFrames() {
  auto lock = lockRuntime();
  return runtime().reclaimed;
}

int liveReceivers() {
  auto lock = lockRuntime();
  return int(runtime().receivers.size());
}

std::vector<ReceiverSettings> receiverSettings() {
  auto lock = lockRuntime();
  std::vector<const QorNdiReceiver*> alive(runtime().receivers.begin(), runtime().receivers.end());
  // The set is ordered by address, which says nothing about age; the serial gives the order of
  // creation.
  std::sort(alive.begin(), alive.end(), [](auto* a, auto* b) { return a->serial < b->serial; });
  std::vector<ReceiverSettings> out;
  for (const QorNdiReceiver* r : alive)
    out.push_back({r->sourceName, r->sourceUrl, r->colorFormat, r->bandwidth, r->allowVideoFields, r->name});
  return out;
}

// Chooses the layout from the requested format and from whether the native one has alpha: UYVA
// under QOR_NDI_COLOR_BGRX_BGRA becomes BGRA, and BGRA under QOR_NDI_COLOR_UYVY_RGBA becomes RGBA.
// An unknown format gives an empty text.
std::string deliveredFourCC(const std::string& native, int colorFormat) {
  if (!knownColorFormat(colorFormat)) return "";
  // A code outside the runtime's layouts is passed on unconverted, so a script can present a
  // format the receiver does not know.
  if (!isRuntimeLayout(native)) return native;
  const bool alpha = hasAlpha(native);
  switch (colorFormat) {
    case QOR_NDI_COLOR_BGRX_BGRA: return alpha ? "BGRA" : "BGRX";
    case QOR_NDI_COLOR_UYVY_BGRA: return alpha ? "BGRA" : "UYVY";
    case QOR_NDI_COLOR_RGBX_RGBA: return alpha ? "RGBA" : "RGBX";
    case QOR_NDI_COLOR_UYVY_RGBA: return alpha ? "RGBA" : "UYVY";
    case QOR_NDI_COLOR_BEST:
      // The 16 bit layouts survive only here: P216 stays P216, whereas with QOR_NDI_COLOR_FASTEST
      // it becomes UYVY.
      if (native == "P216" || native == "PA16") return native;
      return alpha ? "UYVA" : "UYVY";
    default: return alpha ? "UYVA" : "UYVY";
  }
}

// Depends on nothing but its arguments, so a picture's bytes can be computed again and compared.
// Frame 10, plane 1, y 0, b 0 gives 310 + 101 = 411, of which the low eight bits are 155.
uint8_t videoPatternByte(int64_t frame, int plane, int y, int b) {
  return uint8_t((frame * 31 + plane * 101 + y * 7 + b * 3) & 0xFF);
}

uint16_t videoPatternWord(int64_t frame, int plane, int y, int s) {
  return uint16_t((frame * 977 + plane * 4099 + y * 131 + s * 17) & 0xFFFF);
}

// For n from 0 up the result lies between -30000 and 30000: n 1000 on channel 0 gives 37000 -
// 30000 = 7000, and n 0 on channel 1 gives -22081.
int16_t audioPatternSample(int64_t n, int channel) {
  return int16_t(((n * 37 + int64_t(channel) * 7919) % 60001) - 30000);
}

namespace {

// Keys that are absent keep the defaults of MediaStep or those given here; a step without a frame
// count runs without end.
MediaStep parseStep(const nlohmann::json& in) {
  MediaStep step;
  step.frames = in.value("frames", int64_t(-1));
  step.gapMs = in.value("gap_ms", 0);
  step.fourCC = in.value("fourcc", step.fourCC);
  step.width = in.value("width", step.width);
  step.height = in.value("height", step.height);
  if (in.contains("rate")) {
    const auto& rate = in.at("rate");
    // A text may be a fraction or a whole number: "30000/1001" gives 30000 and 1001, and "25"
    // gives 25 and 1. A text that does not start with a number throws.
    if (rate.is_string()) {
      const std::string text = rate.get<std::string>();
      const size_t slash = text.find('/');
      step.rateN = std::stoi(text.substr(0, slash));
      step.rateD = slash == std::string::npos ? 1 : std::stoi(text.substr(slash + 1));
    } else {
      step.rateN = rate.get<int>();
      step.rateD = 1;
    }
  }
  step.stride = in.value("stride", 0);
  step.metadata = in.value("metadata", std::string());
  step.sampleRate = in.value("sample_rate", step.sampleRate);
  step.channels = in.value("channels", step.channels);
  step.samples = in.value("samples", step.samples);
  step.timecode = in.value("timecode", true);
  step.timestamp = in.value("timestamp", true);
  return step;
}

}  // namespace

// Throws on malformed JSON, on a sender without a name and on values of the wrong type. The
// senders keep their order in the text, which decides between several that match a receiver
// equally well.
Script parseScript(const std::string& json) {
  const nlohmann::json in = nlohmann::json::parse(json);
  Script script;
  script.initialize = in.value("initialize", true);
  script.version = in.value("version", script.version);
  for (const auto& s : in.value("senders", nlohmann::json::array())) {
    Sender sender;
    // A name may also be given byte by byte, for names that are no UTF-8.
    const auto& name = s.at("name");
    if (name.is_array()) {
      for (const auto& byte : name) sender.name.push_back(char(byte.get<int>()));
    } else {
      sender.name = name.get<std::string>();
    }
    sender.url = s.value("url", std::string());
    sender.appearMs = s.value("appear_ms", int64_t(0));
    sender.vanishMs = s.value("vanish_ms", int64_t(-1));
    sender.paced = s.value("paced", true);
    for (const auto& step : s.value("video", nlohmann::json::array())) sender.video.push_back(parseStep(step));
    for (const auto& step : s.value("audio", nlohmann::json::array())) sender.audio.push_back(parseStep(step));
    script.senders.push_back(std::move(sender));
  }
  return script;
}

}  // namespace korr::qor::platform::ndi
