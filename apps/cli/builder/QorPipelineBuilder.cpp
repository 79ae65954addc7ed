#include "QorPipelineBuilder.h"

#include <string>

#include "core/QorLog.h"
#include "capture/cCaptureVideoSources.h"

namespace korr::qor {
namespace {

// Monitor indexes and window handles arrive as text; like the standard
// conversion this skips leading blanks, takes a sign and stops at the first
// non-digit, and throws when there are no digits or the value is too large.
int32_t decimalNumber(const std::string& text) { return std::stoi(text, nullptr, 10); }

int32_t windowCaptureApiNumber(const std::string& api) {
  if (api == "dxgi") return 1;
  if (api == "wgc") return 0;
  return 2;
}

bool isRawOutput(const cAppArguments& arguments) {
  const StreamingKind kind = arguments.getStreamingKind();
  return kind == StreamingKind::PLAY || (kind == StreamingKind::FAKE && arguments.skipEncoding);
}

}  // namespace

std::shared_ptr<cCaptureAudioWindowSrc> createAudioWindowSource(bool byName, const std::string& text) {
  return std::make_shared<cCaptureAudioWindowSrc>(byName, text);
}

QorStatus createVideoSource(const cAppArguments& arguments, std::shared_ptr<cCaptureVideoSrc>& out) {
  out.reset();
  const std::string pixelFormat = arguments.getVideoPixelFormat();
  switch (arguments.getVideoSourceKind()) {
    case VideoSourceKind::TEST:
      out = std::make_shared<cCaptureVideoTestSrc>();
      break;
    case VideoSourceKind::BLACKMAGIC:
      QOR_LOG() << "BlackMagic is not yet supported on Windows system";
      break;
    case VideoSourceKind::INPUT:
      out = std::make_shared<cCaptureVideoDeviceSrc>(arguments.getVideoSourceId());
      break;
    case VideoSourceKind::WINDOW: {
      auto window = arguments.videoWindowByName
                        ? makeWindowCaptureSourceByName(arguments.getVideoSourceName(), arguments.isCaptureCursor(), 0)
                        : makeWindowCaptureSourceByHandle(
                              static_cast<QorWindowHandle>(decimalNumber(arguments.getVideoSourceId())),
                              arguments.isCaptureCursor(), 0);
      if (!window->setHdrEnabled(arguments.isHdr())) {
        QOR_LOG() << "Failed to set the HDR enabled property on the window source.";
      }
      if (!window->setPixelFormat(pixelFormat)) {
        QOR_LOG() << "Failed to set the video pixel format property on the window source.";
      }
      window->setCaptureApi(windowCaptureApiNumber(arguments.getVideoCaptureApi()));
      out = window;
      break;
    }
    case VideoSourceKind::NDI: {
      auto ndi = std::make_shared<cCaptureVideoNdiSrc>(arguments.getVideoSourceId());
      if (!ndi->setPixelFormat(pixelFormat)) {
        QOR_LOG() << "Failed to set the video pixel format property on the NDI source.";
      }
      out = ndi;
      break;
    }
    case VideoSourceKind::MONITOR: {
      auto desktop = std::make_shared<cCaptureVideoDesktopSrc>();
      desktop->setShowCursor(arguments.isCaptureCursor());
      desktop->setCaptureMouseClick(arguments.isCaptureMouseClick());
      desktop->setMonitorIndex(decimalNumber(arguments.getVideoSourceId()));
      if (!desktop->setHdrEnabled(arguments.isHdr())) {
        QOR_LOG() << "Failed to set the HDR enabled property on the display source.";
      }
      if (!desktop->setPixelFormat(pixelFormat)) {
        QOR_LOG() << "Failed to set the video pixel format property on the display source.";
      }
      desktop->setCaptureApi(arguments.getVideoCaptureApi());
      out = desktop;
      break;
    }
  }
  if (!out) return status::InvalidConfiguration;
  if (arguments.verticalFlip) out->setVerticalFlip(true);
  int num = 30, den = 1;
  arguments.getFramerate(num, den);
  out->setFramerate(num, den);
  return status::Success;
}

QorStatus createAudioSource(const cAppArguments& arguments, std::shared_ptr<cCaptureAudioSrc>& out) {
  out.reset();
  const AudioSourceKind kind = arguments.getAudioSourceKind();
  if (kind == AudioSourceKind::TEST) {
    out = std::make_shared<cCaptureAudioTestSrc>();
    return status::Success;
  }
  if (!arguments.audioEnabled) return status::Success;
  switch (kind) {
    case AudioSourceKind::NDI:
      out = std::make_shared<cCaptureAudioNdiSrc>(arguments.getAudioSourceId());
      break;
    case AudioSourceKind::FILE:
      out = std::make_shared<cCaptureAudioFileSrc>(arguments.getAudioSourceFilePath(), arguments.getAudioFileFormat());
      break;
    case AudioSourceKind::WINDOW:
      out = arguments.audioWindowByName ? createAudioWindowSource(true, arguments.getAudioSourceName())
                                        : createAudioWindowSource(false, arguments.getAudioSourceId());
      break;
    case AudioSourceKind::DEFAULT:
    case AudioSourceKind::BLACKMAGIC:
    case AudioSourceKind::TEST: {
      const std::string id = arguments.getAudioSourceId();
      if (id == "auto") {
        auto loopback = std::make_shared<cCaptureAudioLoopbackSrc>();
        if (arguments.getExcludeAppAudio() != "none") loopback->excludeApplication(arguments.getExcludeAppAudio());
        out = loopback;
      } else if (id != "-1") {
        out = std::make_shared<cCaptureAudioDeviceSrc>(id);
      }
      break;
    }
  }
  return status::Success;
}

QorStatus createVideoEncoding(const cAppArguments& arguments, std::shared_ptr<cEncodingVideoCfg>& out) {
  out.reset();
  if (arguments.getStreamingKind() == StreamingKind::SNAPSHOT) {
    if (arguments.getSnapshotPath().empty()) {
      QOR_LOG() << "a snapshot path argument must be specified with --snapshot-path=/absoulute/path/to/file";
      return status::InvalidConfiguration;
    }
    out = std::make_shared<cEncodingVideoJpegCfg>();
    return status::Success;
  }
  int num = 30, den = 1;
  arguments.getFramerate(num, den);
  const int32_t maxWidth = arguments.getMaxWidthPixels();
  const int32_t maxHeight = arguments.getMaxHeightPixels();

  if (isRawOutput(arguments)) {
    auto raw = std::make_shared<cEncodingVideoRawCfg>();
    raw->setResolution(arguments.getWidthPixels(), arguments.getHeightPixels());
    raw->setFramerate(num, den);
    if (maxWidth > 0 || maxHeight > 0) raw->setMaxResolution(maxWidth, maxHeight);
    out = raw;
    return status::Success;
  }

  std::shared_ptr<cEncodingVideoCfg> encoding;
  if (arguments.getVideoCodec() == VideoCodec::H265) {
    auto h265 = std::make_shared<cEncodingVideoH265Cfg>();
    if (h265->isAvailable()) {
      h265->setPreferredEncoder(arguments.getH265Encoder());
      h265->setProcessingUnit(arguments.getProcessingUnit());
      encoding = h265;
    } else {
      QOR_LOG() << "No H.265 video encoder is available. Falling back to H.264.";
    }
  }
  if (!encoding) {
    auto h264 = std::make_shared<cEncodingVideoH264Cfg>();
    h264->setSlices(arguments.numSlicesH264Encoding);
    h264->setThreads(arguments.numThreadsVideoEncoding);
    h264->setPreferredEncoder(arguments.getH264Encoder());
    h264->setProcessingUnit(arguments.getProcessingUnit());
    encoding = h264;
  }

  const VideoSourceKind source = arguments.getVideoSourceKind();
  const int32_t width = arguments.getWidthPixels();
  const int32_t height = arguments.getHeightPixels();
  if (source == VideoSourceKind::WINDOW) {
    // A window changes size while it is captured: the size asked for is a
    // bound, not a target.
    if (width > 0 && height > 0) encoding->setMaxResolution(width, height);
  } else {
    encoding->setResolution(width, height);
  }
  if (source == VideoSourceKind::MONITOR) encoding->setDropOnly(true);
  encoding->setFramerate(num, den);
  encoding->setBitrate(arguments.bitrate);
  if (maxWidth > 0 || maxHeight > 0) encoding->setMaxResolution(maxWidth, maxHeight);
  if (!encoding->setPixelFormat(arguments.getVideoPixelFormat())) {
    QOR_LOG() << "Failed to set the video pixel format property on the video encoder.";
  }
  out = encoding;
  return status::Success;
}

QorStatus createAudioEncoding(const cAppArguments& arguments, std::shared_ptr<cEncodingAudioCfg>& out) {
  out.reset();
  if (!arguments.audioEnabled) return status::Success;
  if (isRawOutput(arguments)) {
    out = std::make_shared<cEncodingAudioAutoCfg>();
  } else if (arguments.isAudioCodecAac()) {
    auto aac = std::make_shared<cEncodingAudioAacCfg>();
    aac->setBitrateKbps(arguments.audioBitrateAac / 1000);
    out = aac;
  } else {
    auto opus = std::make_shared<cEncodingAudioOpusCfg>();
    opus->setFrameSize(arguments.audioFrameSize);
    opus->setAudioType(arguments.getAudioType());
    opus->setBandwidth(arguments.getAudioBandwidth());
    opus->setBitrateType(arguments.getAudioBitrateType());
    opus->setBitrateKbps(arguments.audioBitrate / 1000);
    out = opus;
  }
  out->setChannels(arguments.audioNumChannels);
  return status::Success;
}

QorStatus createStreaming(const cAppArguments& arguments, std::shared_ptr<cStreamingCfg>& out) {
  out.reset();
  switch (arguments.getStreamingKind()) {
    case StreamingKind::RTSP: {
      auto rtsp = std::make_shared<cStreamingRtspCfg>();
      const bool accepted = rtsp->setUrl(arguments.getUrl());
      rtsp->setProtocols(arguments.getProtocol());
      out = rtsp;
      return accepted ? status::Success : status::InvalidStreamingUrl;
    }
    case StreamingKind::RTMP:
    case StreamingKind::SRT: {
      std::shared_ptr<cStreamingCfg> output;
      if (arguments.getStreamingKind() == StreamingKind::RTMP)
        output = std::make_shared<cStreamingRtmpCfg>();
      else
        output = std::make_shared<cStreamingSrtCfg>();
      const bool accepted = output->setUrl(arguments.getUrl());
      output->setBitrate(arguments.streamingBitrateKbps * 1000);
      out = output;
      return accepted ? status::Success : status::InvalidStreamingUrl;
    }
    case StreamingKind::SNAPSHOT:
      out = std::make_shared<cStreamingFileCfg>(arguments.getSnapshotPath());
      return status::Success;
    case StreamingKind::PLAY:
      out = std::make_shared<cStreamingPlayCfg>();
      return status::Success;
    default:
      out = std::make_shared<cStreamingFakeCfg>();
      return status::Success;
  }
}

BuiltPipeline buildPipelineFromArguments(const cAppArguments& arguments) {
  BuiltPipeline result;
  std::shared_ptr<cCaptureVideoSrc> videoSource;
  std::shared_ptr<cCaptureAudioSrc> audioSource;
  std::shared_ptr<cEncodingVideoCfg> videoEncoding;
  std::shared_ptr<cEncodingAudioCfg> audioEncoding;
  std::shared_ptr<cStreamingCfg> streaming;

  if ((result.status = createVideoSource(arguments, videoSource)) != status::Success) return result;
  if ((result.status = createAudioSource(arguments, audioSource)) != status::Success) return result;
  if ((result.status = createVideoEncoding(arguments, videoEncoding)) != status::Success) return result;
  if ((result.status = createAudioEncoding(arguments, audioEncoding)) != status::Success) return result;
  if ((result.status = createStreaming(arguments, streaming)) != status::Success) return result;

  videoSource->setQueueBuffers(3);
  videoEncoding->setQueueBuffers(3);
  videoEncoding->setVideorateEnabled(true);

  // Audio was asked for but no source came of it (the id "-1" while a name
  // or a file path switched audio on): the pipeline carries video only
  // rather than an encoding branch with nothing in front of it.
  bool withAudio = arguments.audioEnabled && audioSource && audioEncoding;
  if (arguments.audioEnabled && !withAudio) {
    QOR_LOG() << "No audio source was made: the pipeline carries video only";
  }
  if (withAudio) {
    audioSource->setQueueBuffers(3);
    audioEncoding->setQueueBuffers(3);
    audioEncoding->setAudiorateEnabled(true);
  }

  auto pipeline = std::make_shared<cAutoAppCaptureAndAppStreamingPipeline>();
  pipeline->setVideoCapture(videoSource);
  pipeline->setVideoEncoding(videoEncoding);
  if (withAudio) {
    pipeline->setAudioCapture(audioSource);
    pipeline->setAudioEncoding(audioEncoding);
  }
  pipeline->setStreaming(streaming);

  if (!pipeline->buildPipeline()) result.status = pipeline->errorCode;
  pipeline->setStatsConfiguration(cStatsConfiguration());
  pipeline->setPrintStats(true);
  pipeline->setJsonStats(arguments.getStatsPrintFormat() == StatsPrintFormat::JSON);
  result.pipeline = pipeline;
  return result;
}

}  // namespace korr::qor
