#pragma once

// A pipeline around one of the NDI elements, ending in an appsink, and
// shorthands for the stand-in runtime's scripts.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "QorNdiRuntime.h"
#include "qor/GstRef.h"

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
