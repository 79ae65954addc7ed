#pragma once

// A pipeline around one of the NDI elements, ending in an appsink; one of
// them alone in a harness whose test clock the runtime keeps too; and
// shorthands for the stand-in runtime's scripts.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QorNdiRuntime.h"
#include "qor/GstRef.h"
#include "qortest/Harness.h"

namespace nditest {

namespace ndi = korr::qor::platform::ndi;
namespace gst = korr::qor::gst;

void registerElements();

ndi::Sender sender(const std::string& name, bool paced = false);
ndi::MediaStep video(const std::string& fourCC, int width, int height, int rateN = 25, int rateD = 1,
                     int64_t frames = -1);
ndi::MediaStep audio(int sampleRate, int channels, int samples, int64_t frames = -1);
ndi::MediaStep gap(int ms);
// Sets a script of these senders only.
void senders(std::vector<ndi::Sender> list);

class AppSinkPipeline {
 public:
  // description must hold an element named "src" and an appsink named "sink".
  explicit AppSinkPipeline(const std::string& description);
  ~AppSinkPipeline();
  AppSinkPipeline(const AppSinkPipeline&) = delete;
  AppSinkPipeline& operator=(const AppSinkPipeline&) = delete;

  // TRUE once the pipeline plays; false when a state change failed.
  bool play(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  void stop();
  gst::SampleRef pull(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The texts of the error and warning messages posted so far.
  std::vector<std::string> errors();
  std::vector<std::string> warnings();
  GstElement* src() const { return source.get(); }

 private:
  void drainBus();
  gst::ElementRef pipeline;
  gst::ElementRef source;
  gst::ElementRef sink;
  std::vector<std::string> errorTexts, warningTexts;
};

bool contains(const std::vector<std::string>& texts, const std::string& part);

// The runtime's clock is a harness's test clock: the runtime's waits (for a
// sender's frame, for a capture's time-out) are clock waits that the test
// releases as it releases the element's own.
class TestClockTime : public ndi::RuntimeClock {
 public:
  explicit TestClockTime(GstTestClock* clock);
  std::chrono::nanoseconds now() override;
  void waitUntil(std::chrono::nanoseconds deadline) override;
  // From then on a wait ends at once, the clock moved on to its deadline,
  // so that nothing in the runtime holds a stopping element up.
  void release();

 private:
  gst::ClockRef clock;
  std::mutex lock;
  // The one wait under way: an element waits on its streaming thread alone,
  // so release has no other to end.
  GstClockID waiting = nullptr;
  bool released = false;
};

// One NDI element alone in a harness, the runtime on the harness's clock.
// Its start must not wait for a frame (timeout=0): nothing moves the clock
// while the test starts it. Its sender must be there before it starts too:
// the start bounds its search for the sender by the steady clock, and the
// finder's waits on this clock would have no end.
class NdiHarness {
 public:
  explicit NdiHarness(const std::string& element);
  ~NdiHarness();
  NdiHarness(const NdiHarness&) = delete;
  NdiHarness& operator=(const NdiHarness&) = delete;
  qortest::Harness* operator->() { return &*harness; }

 private:
  std::optional<qortest::Harness> harness;
  std::shared_ptr<TestClockTime> time;
};

// A timestamp mode by its nick, the sender's name and the mode the start
// settles on.
struct LateCase {
  const char* mode;
  const char* sender;
  int resolved;
};
void PrintTo(const LateCase& c, std::ostream* os);
// Every mode, auto with each kind of sender name it tells apart; the audio
// element's first mode is "receive-time".
std::vector<LateCase> lateFirstFrameCases(bool audio);

// After each test every frame has gone back to the runtime before its
// receiver was destroyed (none reclaimed by a destroy), every receiver is
// destroyed and every element's use of the runtime has ended (the framework
// may drop its last reference to a pipeline a moment later).
class NdiElementTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  int usersBefore = 0;
  int reclaimedBefore = 0;
};

}  // namespace nditest
