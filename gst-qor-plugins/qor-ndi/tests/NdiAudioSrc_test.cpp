// zemndiaudiosrc against the stand-in runtime's scripted senders, in real
// pipelines ending in an appsink, and, where what is judged is when the
// element pushes what, alone in a harness on a test clock.
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "NdiTestSupport.h"
#include "zemndiaudiosrc.h"

namespace {

using namespace nditest;
using namespace std::chrono_literals;

constexpr GstClockTime kBlock48k = 41666666;

std::string audioSrc(const std::string& name, const std::string& more = "") {
  return "zemndiaudiosrc name=src timeout=300 ndi-name=\"" + name + "\" " + more +
         " ! appsink name=sink sync=false max-buffers=8";
}

// The start must not wait for a first frame in a harness: nothing moves
// the clock meanwhile.
std::string harnessSrc(const std::string& name, const std::string& more = "") {
  return "zemndiaudiosrc timeout=0 ndi-name=\"" + name + "\" " + more;
}

GstAudioInfo infoOf(GstCaps* caps) {
  GstAudioInfo info;
  gst_audio_info_init(&info);
  EXPECT_TRUE(caps && gst_audio_info_from_caps(&info, caps));
  return info;
}
GstAudioInfo infoOf(const gst::SampleRef& sample) { return infoOf(gst_sample_get_caps(sample.get())); }
GstAudioInfo infoOf(const qortest::Pulled& pulled) { return infoOf(pulled.caps.get()); }

std::vector<int16_t> samplesOf(GstBuffer* buffer) {
  std::vector<int16_t> out(gst_buffer_get_size(buffer) / 2);
  gst_buffer_extract(buffer, 0, out.data(), out.size() * 2);
  return out;
}
std::vector<int16_t> samplesOf(const gst::SampleRef& sample) { return samplesOf(gst_sample_get_buffer(sample.get())); }

bool silent(const std::vector<int16_t>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](int16_t v) { return v == 0; });
}

using NdiAudioSrc = NdiElementTest;

TEST_F(NdiAudioSrc, BlocksOf2000SamplesCarryTheRestOver) {
  ndi::Sender s = sender("HOST (Mic)");
  s.audio = {audio(48000, 2, 1024)};
  senders({s});
  NdiHarness h(harnessSrc("HOST (Mic)"));
  ASSERT_TRUE(h->play());
  for (int block = 0; block < 6; ++block) {
    qortest::Pulled pulled = h->pull();
    ASSERT_TRUE(pulled);
    const GstAudioInfo info = infoOf(pulled);
    EXPECT_EQ(GST_AUDIO_INFO_RATE(&info), 48000);
    EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 2);
    GstBuffer* buffer = pulled.get();
    ASSERT_EQ(gst_buffer_get_size(buffer), 8000u);
    EXPECT_EQ(GST_BUFFER_DURATION(buffer), kBlock48k);
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), guint64(block));
    // The default mode is timecode; the sender's clock reads ten hours, the
    // blocks follow each other on the pipeline's from the running time of
    // the first frame.
    EXPECT_EQ(GST_BUFFER_PTS(buffer), block * kBlock48k);
    // The start held the sender's first frame; the blocks begin with its
    // second and run on without a gap from block to block.
    const std::vector<int16_t> samples = samplesOf(buffer);
    for (int j = 0; j < 2000; ++j)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(samples[j * 2 + c], ndi::audioPatternSample(1024 + block * 2000 + j, c))
            << "block " << block << " sample " << j << " channel " << c;
  }
}

TEST_F(NdiAudioSrc, SilenceWhenTheSenderSendsNothing) {
  senders({sender("HOST (Quiet)")});
  NdiHarness h(harnessSrc("HOST (Quiet)", "timestamp-mode=receive-time"));
  ASSERT_TRUE(h->play());
  for (int block = 0; block < 5; ++block) {
    qortest::Pulled pulled = h->pull();
    ASSERT_TRUE(pulled);
    const GstAudioInfo info = infoOf(pulled);
    EXPECT_EQ(GST_AUDIO_INFO_RATE(&info), 48000);  // from the stand-in frame
    EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 2);
    const std::vector<int16_t> samples = samplesOf(pulled.get());
    ASSERT_EQ(samples.size(), 4000u);
    EXPECT_TRUE(silent(samples));
    EXPECT_EQ(GST_BUFFER_PTS(pulled.get()), block * kBlock48k);
  }
}

// The sender's first sound comes a second after the start: silence from the
// stand-in frame until then, the sender's sound from its first sample in the
// first block gathered after that, block after block on the pipeline's
// clock, in every mode.
TEST_F(NdiAudioSrc, LateFirstFrameInEveryTimestampMode) {
  for (const LateCase& c : lateFirstFrameCases(true)) {
    SCOPED_TRACE(testing::PrintToString(c));
    ndi::Sender s = sender(c.sender);
    s.audio = {gap(1000), audio(48000, 2, 1024)};
    senders({s});
    NdiHarness h(harnessSrc(c.sender, "timestamp-mode=" + std::string(c.mode)));
    ASSERT_TRUE(h->play());
    EXPECT_EQ(reinterpret_cast<ZEMNdiAudioSrc*>(h->element())->common.timestampMode, c.resolved);
    int silentBlocks = 0, sound = 0;
    for (int block = 0; block < 60 && sound < 3; ++block) {
      qortest::Pulled pulled = h->pull();
      ASSERT_TRUE(pulled) << "stalled after " << block << " blocks";
      ASSERT_EQ(GST_BUFFER_PTS(pulled.get()), block * kBlock48k) << "block " << block;
      const std::vector<int16_t> samples = samplesOf(pulled.get());
      if (silent(samples)) {
        ASSERT_EQ(sound, 0) << "silence after the sender's sound";
        ++silentBlocks;
        continue;
      }
      if (sound == 0) {
        // A block is gathered when the one before it is due: the first one
        // gathered at or after the second the sender's sound is due has it.
        ASSERT_GE(block, 2);
        EXPECT_GE((block - 1) * kBlock48k, GST_SECOND) << "block " << block;
        EXPECT_LT((block - 2) * kBlock48k, GST_SECOND) << "block " << block;
        EXPECT_EQ(samples[0], ndi::audioPatternSample(0, 0));
        EXPECT_EQ(samples[3999], ndi::audioPatternSample(1999, 1));
      }
      ++sound;
    }
    EXPECT_GE(silentBlocks, 1);
    EXPECT_EQ(sound, 3);
  }
}

// The audio element asks the runtime for sound only, under its own name.
TEST_F(NdiAudioSrc, ReceiverGetsTheElementsSettings) {
  ndi::Sender s = sender("HOST (Mic)");
  s.audio = {audio(48000, 2, 1024)};
  senders({s});
  for (const auto& [properties, name] :
       {std::pair{"", "audio_receiver"}, std::pair{"receiver-ndi-name=\"Desk (Sound)\"", "Desk (Sound)"}}) {
    SCOPED_TRACE(name);
    AppSinkPipeline p(audioSrc("HOST (Mic)", properties));
    ASSERT_TRUE(p.play());
    ASSERT_TRUE(p.pull());
    const std::vector<ndi::ReceiverSettings> receivers = ndi::receiverSettings();
    ASSERT_EQ(receivers.size(), 1u);
    EXPECT_EQ(receivers[0].sourceUrl, s.url);
    EXPECT_EQ(receivers[0].bandwidth, QOR_NDI_BANDWIDTH_AUDIO_ONLY);
    EXPECT_EQ(receivers[0].name, name);
  }
}

TEST_F(NdiAudioSrc, AChannelCountSwitchRenegotiatesAfterASilentBlock) {
  // Short six-channel frames: several of them pass through one gathering, so
  // the frame that announced the switch is long gone when the next create
  // applies it.
  ndi::Sender s = sender("HOST (Surround)");
  s.audio = {audio(48000, 2, 1024, 10), audio(48000, 6, 100)};
  senders({s});
  AppSinkPipeline p(audioSrc("HOST (Surround)"));
  ASSERT_TRUE(p.play());
  int stereo = 0, silentBlocks = 0, surround = 0;
  std::vector<int16_t> previous;
  for (int block = 0; block < 12; ++block) {
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstAudioInfo info = infoOf(sample);
    const std::vector<int16_t> samples = samplesOf(sample);
    const bool zero = silent(samples);
    if (GST_AUDIO_INFO_CHANNELS(&info) == 2) {
      ASSERT_EQ(samples.size(), 4000u);
      ASSERT_EQ(surround, 0);
      if (zero) {
        ++silentBlocks;
      } else {
        ASSERT_EQ(silentBlocks, 0) << "sound after the silent block of the switch";
        ++stereo;
      }
      continue;
    }
    ASSERT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 6);
    ASSERT_EQ(samples.size(), 12000u);
    ASSERT_FALSE(zero);
    // Consecutive samples of the sender's pattern differ by 37 (mod 60001),
    // across frames and across blocks.
    for (size_t j = 6; j < samples.size(); j += 6) ASSERT_EQ((samples[j] - samples[j - 6] + 60001) % 60001, 37) << j;
    if (!previous.empty()) {
      ASSERT_EQ((samples[0] - previous[previous.size() - 6] + 60001) % 60001, 37);
    }
    previous = samples;
    ++surround;
  }
  EXPECT_GE(stereo, 3);
  EXPECT_EQ(silentBlocks, 1);
  EXPECT_GE(surround, 3);
  EXPECT_TRUE(contains(p.warnings(), "Cumulative audio buffer overflow"));
  auto* src = reinterpret_cast<ZEMNdiAudioSrc*>(p.src());
  EXPECT_EQ(src->latency, gst_util_uint64_scale(GST_SECOND, 100, 48000));
}

TEST_F(NdiAudioSrc, FramesOfNoRateChannelsOrSamplesAreRefused) {
  ndi::Sender s = sender("HOST (Broken)");
  s.audio = {audio(0, 2, 1024, 2), audio(48000, 0, 1024, 2), audio(48000, 2, 1024, 4), audio(48000, 2, 0, 3),
             audio(48000, 2, 1024)};
  senders({s});
  AppSinkPipeline p(audioSrc("HOST (Broken)"));
  ASSERT_TRUE(p.play());
  for (int block = 0; block < 6; ++block) {
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample) << "block " << block;
    EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample.get())), 8000u);
    EXPECT_EQ(GST_BUFFER_DURATION(gst_sample_get_buffer(sample.get())), kBlock48k);
  }
  auto* src = reinterpret_cast<ZEMNdiAudioSrc*>(p.src());
  EXPECT_EQ(src->refusedFrames, 7);
  EXPECT_TRUE(p.errors().empty());
}

TEST_F(NdiAudioSrc, RestartBeginsAfresh) {
  ndi::Sender s = sender("HOST (Mic)");
  s.audio = {audio(44100, 1, 441)};
  senders({s});
  AppSinkPipeline p(audioSrc("HOST (Mic)"));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(p.play());
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), 0u);
    EXPECT_EQ(gst_buffer_get_size(buffer), 4000u);
    EXPECT_EQ(GST_BUFFER_DURATION(buffer), gst_util_uint64_scale(GST_SECOND, 2000, 44100));
    // Each run's receiver starts the sender anew: the block begins with its
    // second frame.
    const std::vector<int16_t> samples = samplesOf(sample);
    EXPECT_EQ(samples[0], ndi::audioPatternSample(441, 0));
    p.stop();
  }
}

}  // namespace
