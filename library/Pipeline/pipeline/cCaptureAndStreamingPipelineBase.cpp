#include <ctime>
#include <sstream>
#include <vector>

#include "core/ElementNames.h"
#include "core/QorTextUtils.h"
#include "metrics/cMetric.h"
#include "pipeline/PipelineError.h"
#include "pipeline/cCaptureAndStreamingPipelineBase.h"

namespace korr::qor {

namespace {

std::string localNow() { return formatIsoLocalTime(static_cast<int64_t>(std::time(nullptr))); }

}  // namespace

cCaptureAndStreamingPipelineBase::cCaptureAndStreamingPipelineBase()
    : sourceRetryHandler(std::make_shared<cRetryHandlerNever>()),
      streamingRetryHandler(std::make_shared<cRetryHandlerNever>()) {}

cCaptureAndStreamingPipelineBase::~cCaptureAndStreamingPipelineBase() {
  shutdown();
  if (streaming) streaming->endOutput(false);
}

void cCaptureAndStreamingPipelineBase::logPlain(const std::string& text) const {
  QOR_LOG() << "[" << static_cast<const void*>(this) << "] " << text;
}

bool cCaptureAndStreamingPipelineBase::setVideoCapture(std::shared_ptr<cCaptureVideoSrc> source) {
  if (source) {
    videoEnabled = true;
    videoAppSource = source->isAutoAppSource() || source->isAppCallbackSource();
    videoAutoAppSource = source->isAutoAppSource();
  }
  videoCapture = std::move(source);
  return true;
}

bool cCaptureAndStreamingPipelineBase::setAudioCapture(std::shared_ptr<cCaptureAudioSrc> source) {
  if (source) {
    audioEnabled = true;
    audioAppSource = source->isAutoAppSource() || source->isAppCallbackSource();
    audioAutoAppSource = source->isAutoAppSource();
  }
  audioCapture = std::move(source);
  return true;
}

bool cCaptureAndStreamingPipelineBase::setVideoEncoding(std::shared_ptr<cEncodingVideoCfg> encoding) {
  videoEncoding = std::move(encoding);
  return true;
}

bool cCaptureAndStreamingPipelineBase::setAudioEncoding(std::shared_ptr<cEncodingAudioCfg> encoding) {
  audioEncoding = std::move(encoding);
  return true;
}

bool cCaptureAndStreamingPipelineBase::setStreaming(std::shared_ptr<cStreamingCfg> output) {
  streaming = std::move(output);
  if (streaming && streaming->hasNoQueues()) {
    if (videoCapture) videoCapture->setQueueEnabled(false);
    if (videoEncoding) videoEncoding->setEncodingQueueEnabled(false);
  }
  return true;
}

std::string cCaptureAndStreamingPipelineBase::getStreamUrl() const {
  return streaming ? streaming->getUrl() : "undefined";
}

std::string cCaptureAndStreamingPipelineBase::getStreamingStatusText() {
  switch (getStreamingStatus()) {
    case StreamingStatus::NotStarted: return "not-started";
    case StreamingStatus::Good: return "good";
    case StreamingStatus::Bad: return "bad";
    case StreamingStatus::Error: return "error";
  }
  return "unknown";
}

void cCaptureAndStreamingPipelineBase::replaceOpusForRtmp() {
  if (!streaming || !audioEncoding) return;
  if (audioEncoding->getCodecName() == "opus" && streaming->getProtocolName() == "rtmp") {
    logPlain("RTMP doesn't support opus audio codec, AAC audio codec will be used");
    audioEncoding = std::make_shared<cEncodingAudioAacCfg>();
  }
}

void cCaptureAndStreamingPipelineBase::checkAppWindowResolution() {
  if (!videoEncoding || !videoCapture || !videoEnabled || !videoAppSource) return;
  if (videoEncoding->getCodecName() != "h264") return;
  if (auto h264 = std::dynamic_pointer_cast<cEncodingVideoH264Cfg>(videoEncoding))
    h264->reduceAppWindowResolution(videoCapture);
}

bool cCaptureAndStreamingPipelineBase::buildPipeline() {
  if (hasElement()) {
    if (running) {
      logPlain("Imposible to build a new pipeline. A active pipeline is already running");
      return false;
    }
    releaseElement();
    logPlain("A pipeline already exist. This pipeline will be replaced by the new one");
  }
  createdAt.set(localNow());
  replaceOpusForRtmp();
  checkAppWindowResolution();
  if (audioCapture && audioEncoding) audioEncoding->setForce48k(audioCapture->getNeeds48k());
  if (videoCapture && videoEncoding) videoEncoding->setAllowRescale(videoCapture->isRescaleAllowed());
  videoEnabled = videoCapture && videoEncoding;
  audioEnabled = audioCapture && audioEncoding;

  std::string description;
  if (!streaming) {
    // Nothing could end the branches: no description can parse.
    logPlain("No streaming output set");
    errorCode = status::ParseFailed;
    return false;
  }
  std::vector<std::string> pieces;
  if (videoEnabled)
    pieces = {videoCapture->getDescription(), " ! ", videoEncoding->getDescription(), " ! ",
              streaming->getDescription()};
  if (audioEnabled) {
    for (std::string piece :
         {std::string(" "), audioCapture->getDescription(), std::string(" ! "), audioEncoding->getDescription(),
          std::string(" ! "), videoEnabled ? streaming->getAudioJoin() : streaming->getDescription()})
      pieces.push_back(std::move(piece));
  }
  bool whole = true;
  for (const std::string& piece : pieces) {
    description += piece;
    whole = whole && !piece.empty();
  }
  launchDescription = description;
  logPlain("gstreamer pipeline: " + description);
  // A piece that could not be written leaves a description that is not
  // whole: the pieces around the gap would be joined in another way, or the
  // framework would complain of a link to nothing on standard error. It is
  // a description that does not parse, and it is not handed to the parser.
  if (!whole) {
    logPlain("Error during the pipeline description parsing: a piece of the description could not be written");
    errorCode = status::ParseFailed;
    return false;
  }

  gst::ErrorRef error;
  // A parse result arrives floating: retaining it sinks it.
  gst::ElementRef parsed = gst::retain(gst_parse_launch(description.c_str(), error.out()));
  const bool made = parsed != nullptr;
  // A recoverable error still hands back an element; it is kept (and
  // released with the pipeline), but the build has failed.
  if (made) setElement(std::move(parsed));
  if (error) {
    logPlain(std::string("Error during the pipeline description parsing:") + error->message);
    errorCode = status::ParseFailed;
    return false;
  }
  if (!made) {
    errorCode = status::ParseFailed;
    return false;
  }
  QOR_PIPELINE_LOG() << "Pipeline created";
  return true;
}

int32_t cCaptureAndStreamingPipelineBase::startPipeline(bool synchronous) {
  startedAt.set(localNow());
  sourceError = false;
  streamingError = false;
  if (streaming) streaming->beginOutput(getElementRef().get());
  deliveredBytes = 0;
  return cPipeline::startPipeline(synchronous);
}

bool cCaptureAndStreamingPipelineBase::stopPipeline() {
  stoppedAt.set(localNow());
  const bool stopped = cPipeline::stopPipeline();
  // The bus thread has been joined: an end of stream it read has been dealt
  // with, and what is left was cut short.
  if (streaming) streaming->endOutput(false);
  return stopped;
}

void cCaptureAndStreamingPipelineBase::handleBusMessage(GstMessage* message) {
  auto owned = gst::adopt(message);
  if (streaming && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && !streaming->endOutput(true)) {
    // The stream ended and its output is not where it was asked to be.
    QOR_PIPELINE_LOG() << "The stream ended but its output was not delivered";
    errorCode = status::StreamingError;
    status = PipelineStatus::Error;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    errorCode = status::PipelineFatalError;
    const char* name = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "";
    const std::string source = name ? name : "";
    // A handled error ends here; the message goes with `owned`.
    if (source == names::videoCaptureElement) {
      if (handleSourceError(message)) return;
    } else if (source == names::streamingOutElement) {
      if (handleStreamingError(message)) return;
    }
  }
  cPipeline::handleBusMessage(owned.release());
}

void cCaptureAndStreamingPipelineBase::noteDeliveredBytes(uint64_t bytes) {
  uint64_t known = deliveredBytes.load();
  while (bytes > known && !deliveredBytes.compare_exchange_weak(known, bytes)) {}
}

uint64_t cCaptureAndStreamingPipelineBase::getDeliveredBytes() {
  // A metric of its own: the bus thread's metrics are the bus thread's.
  std::unique_ptr<cMetricStreamingBase> metric =
      streaming ? makeStreamingMetric(streaming->getStreamingElement().getKind()) : nullptr;
  if (metric) {
    auto element = getElementRef();
    auto sink = element ? gst::adopt(gst_bin_get_by_name(GST_BIN(element.get()), names::streamingOutElement))
                        : gst::ElementRef();
    if (sink && metric->setElement(sink.get()) && metric->update()) noteDeliveredBytes(metric->getTotalBytes());
  }
  return deliveredBytes.load();
}

namespace {

// Shared by the two error routes: classify (refine may correct what the
// message alone says), log, ask the handler.
bool routeError(cCaptureAndStreamingPipelineBase& pipeline, GstMessage* message, const char* what,
                const std::shared_ptr<cRetryHandler>& handler, const char* fatalLine, std::atomic<bool>& errorFlag,
                const std::function<void(const std::string&)>& log,
                const std::function<QorStatus(QorStatus)>& refine = nullptr) {
  PipelineErrorInfo info = PipelineErrorInfo::fromMessage(message);
  pipeline.errorCode = refine ? refine(classifyPipelineError(info)) : classifyPipelineError(info);
  log(std::string("Error received from ") + what + " element [" + info.elementName + "]: " + info.messageText);
  log("Debugging information: " + info.debugText);
  const bool retried = handler ? handler->shouldRetry(pipeline) : false;
  if (!retried) log(fatalLine);
  errorFlag = !retried;
  return retried;
}

}  // namespace

bool cCaptureAndStreamingPipelineBase::handleSourceError(GstMessage* message) {
  return routeError(*this, message, "video source", sourceRetryHandler, "Pipeline: Got an error from source element.",
                    sourceError, [this](const std::string& text) { QOR_PIPELINE_LOG() << text; });
}

bool cCaptureAndStreamingPipelineBase::handleStreamingError(GstMessage* message) {
  // The texts of a connection that timed out and of one that was lost can
  // be alike; an output that never handed its server a byte had nothing to
  // lose: its server was never reached. Read before the handler stops it.
  auto reached = [this](QorStatus code) {
    if (code != status::StreamDataFailed || getDeliveredBytes() > 0) return code;
    QOR_PIPELINE_LOG() << "The streaming output never delivered anything: its server was never reached";
    return status::ConnectFailed;
  };
  return routeError(
      *this, message, "streaming", streamingRetryHandler, "Pipeline: Got an error from streaming element.",
      streamingError, [this](const std::string& text) { QOR_PIPELINE_LOG() << text; }, reached);
}

}  // namespace korr::qor
