/*
 * Pins the exact launch text and defaults that the capture sources build on. NamedElement and
 * cQueue are checked alone, then cCaptureSrc through two small subclasses that join a source
 * element to its queue. The text is compared whole, so a change in property order or spacing fails
 * here.
 */
#include <gtest/gtest.h>

#include "capture/cCaptureSrc.h"
#include "core/NamedElement.h"

using namespace korr::qor;

TEST(NamedElement, FreshIsEmptyAndNotSet) {
  NamedElement element;
  EXPECT_EQ(element.getName(), "");
  EXPECT_EQ(element.getKind(), ElementKindNotSet);
  element.setName("muxer");
  EXPECT_TRUE(element.setKind(ElementKindRtmpSink));
  EXPECT_EQ(element.getName(), "muxer");
  // The bare number is deliberate here: it holds the enumerator of the RTMP sink to the value 1.
  EXPECT_EQ(element.getKind(), 1);
}

TEST(cQueue, Description) {
  cQueue unset("q");
  // The text starts with its own link sign, so it can be appended straight to an element.
  EXPECT_EQ(unset.getDescription(), " ! queue max-size-buffers=0 max-size-bytes=0 leaky=no name=q");
  cQueue queue("video-capture-queue-out");
  queue.setBuffers(3);
  queue.setLeaky("downstream");
  EXPECT_EQ(queue.getDescription(),
            " ! queue max-size-buffers=3 max-size-bytes=0 leaky=downstream name=video-capture-queue-out");
}

namespace {

// The smallest source: one element and its queue, as a branch writes it.
class TestSource : public cCaptureSrc {
 public:
  // No buffer count is set, so the 3 the tests expect is the base class's default.
  explicit TestSource(bool queueAlways) : queueAlways(queueAlways) {
    queueName = "video-capture-queue-out";
    queueLeaky = "downstream";
    queueElement.setName(queueName);
  }
  std::string getSourceElement() override { return "videotestsrc"; }
  std::string getDescription() override { return getSourceElement() + writeQueue(queueAlways); }
  bool queueAlways;
};

// Differs from TestSource only by its second base, which is what isAppCallbackSource must notice.
class AppFedSource : public TestSource, public cCaptureAppCallback {
 public:
  AppFedSource() : TestSource(false) {}
};

}  // namespace

TEST(cCaptureSrc, DefaultsAndQueueSwitch) {
  TestSource video(false);
  EXPECT_EQ(video.getDescription(),
            "videotestsrc ! queue max-size-buffers=3 max-size-bytes=0 leaky=downstream name=video-capture-queue-out");
  // The 7 never shows in a description, because the queue is switched off next.
  EXPECT_TRUE(video.setQueueBuffers(7));
  video.setQueueEnabled(false);
  EXPECT_EQ(video.getDescription(), "videotestsrc");
  EXPECT_EQ(video.getQueueElement().getKind(), ElementKindQueue);
  EXPECT_EQ(video.getIdentityElement().getKind(), ElementKindIdentity);
  EXPECT_TRUE(video.isAvailable());

  // Audio branches write their queue whatever the switch says.
  TestSource audio(true);
  audio.setQueueEnabled(false);
  EXPECT_NE(audio.getDescription().find("queue max-size-buffers=3"), std::string::npos);
}

TEST(cCaptureSrc, RecognisesApplicationSources) {
  TestSource plain(false);
  AppFedSource fed;
  EXPECT_FALSE(plain.isAppCallbackSource());
  EXPECT_FALSE(plain.isAutoAppSource());
  EXPECT_TRUE(fed.isAppCallbackSource());
  EXPECT_FALSE(fed.isAutoAppSource());
}
