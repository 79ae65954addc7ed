#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureVideoSources.h"
#include "encoding/cEncodingAudioCfg.h"
#include "encoding/cEncodingVideoCfg.h"
#include "pipeline/cAutoAppCaptureAndAppStreamingPipeline.h"
#include "qortest/Wait.h"
#include "streaming/cStreamingCfg.h"

namespace pipelinetest {

// The engine's own elements and stand-ins, as the engine registers them.
void registerEngineElements();

using qortest::waitUntil;

// The leaf class with access to what the tick computed.
class Pipeline : public korr::qor::cAutoAppCaptureAndAppStreamingPipeline {
 public:
  ~Pipeline() override { shutdown(); }
  using cAutoAppCaptureAndStreamingPipeline::onVideoEnoughData;
  using cAutoAppCaptureAndStreamingPipeline::onVideoNeedData;
  using cAutoAppCaptureAndStreamingPipeline::videoCaptureEnabled;
  using cAutoAppCaptureAndStreamingPipeline::videoPushing;
  using cCaptureAndStreamingPipeline::audioCapturePosition;
  using cCaptureAndStreamingPipeline::audioEncodingPosition;
  using cCaptureAndStreamingPipeline::audioEncodingQueuePosition;
  using cCaptureAndStreamingPipeline::avDrift;
  using cCaptureAndStreamingPipeline::avOutOfSync;
  using cCaptureAndStreamingPipeline::buildStatisticsJson;
  using cCaptureAndStreamingPipeline::buildStatisticsText;
  using cCaptureAndStreamingPipeline::pipelinePosition;
  using cCaptureAndStreamingPipeline::streamingMetric;
  using cCaptureAndStreamingPipeline::streamingStatus;
  using cCaptureAndStreamingPipeline::updateStatistics;
  using cCaptureAndStreamingPipeline::videoCapturePosition;
  using cCaptureAndStreamingPipeline::videoCaptureQueueMetric;
  using cCaptureAndStreamingPipeline::videoEncodingPosition;
  using cCaptureAndStreamingPipeline::videoEncodingQueuePosition;
  using cPipeline::status;
};

// A capture or output of the engine's kinds, written as text: lets a test
// put an element the engine does not use (an offset tone, a slow sink) in
// the right place with the right names.
class TextVideoSource : public korr::qor::cCaptureVideoSrc {
 public:
  explicit TextVideoSource(std::string element) : element(std::move(element)) {}
  std::string getSourceElement() override { return element; }

 private:
  std::string element;
};

class TextAudioSource : public korr::qor::cCaptureAudioSrc {
 public:
  explicit TextAudioSource(std::string element) : element(std::move(element)) {}
  std::string getSourceElement() override { return element; }

 private:
  std::string element;
};

class TextOutput : public korr::qor::cStreamingCfg {
 public:
  TextOutput(std::string sink, std::string join) : sink(std::move(sink)), join(std::move(join)) {
    protocolName = "test";
  }
  std::string getSinkElement() override { return sink; }
  std::string getAudioJoin() override { return join; }

 private:
  std::string sink, join;
};

}  // namespace pipelinetest
