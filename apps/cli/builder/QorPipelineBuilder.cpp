#include "QorPipelineBuilder.h"

#include <string>

#include "capture/cCaptureSrcValues.h"
#include "capture/cCaptureVideoSources.h"
#include "core/QorFiles.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"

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

// An option value that must reach its element byte for byte and cannot (see
// isLaunchWritable), or that a setter refused: an invalid configuration,
// answered before anything is parsed.
QorStatus refusedOption(const char* option, const std::string& value) {
  QOR_LOG() << "The value [" << value << "] of --" << option << " cannot be used";
  return status::InvalidConfiguration;
}

// A name or an id that the source cannot do without. Written as nothing, it
// would leave the description without its source element, and the pieces
// around it would be joined in another way (an audio branch chained after
// the output, a description that starts with a link): the empty text is
// refused with everything else that cannot be written. Each is judged as its
// element would get it (a pair of quotes around a name names what they
// hold); device ids come in the lister's serialised form and are judged
// decoded.
enum class Written { Text, SerialisedDevice };

QorStatus refusedEmpty(const char* option) {
  QOR_LOG() << "--" << option << " is empty: the source needs a value";
  return status::InvalidConfiguration;
}

QorStatus checkNeededValue(const char* option, const std::string& value, Written form = Written::Text) {
  const std::string text = form == Written::SerialisedDevice ? deviceElementText(value) : elementText(value);
  if (text.empty()) return refusedEmpty(option);
  return isLaunchWritable(text) ? status::Success : refusedOption(option, value);
}

bool isRawOutput(const cAppArguments& arguments) {
  return takesRawMedia(arguments.getStreamingKind(), arguments.skipEncoding);
}

}  // namespace

std::shared_ptr<cCaptureAudioWindowSrc> createAudioWindowSource(bool byName, const std::string& text) {
  return std::make_shared<cCaptureAudioWindowSrc>(byName, text);
}

QorStatus createVideoSource(const cAppArguments& arguments, std::shared_ptr<cCaptureVideoSrc>& out) {
  out.reset();
  const std::string pixelFormat = arguments.getVideoPixelFormat();
  switch (arguments.getVideoSourceKind()) {
    case VideoSourceKind::TEST: out = std::make_shared<cCaptureVideoTestSrc>(); break;
    case VideoSourceKind::BLACKMAGIC: QOR_LOG() << "BlackMagic is not yet supported on Windows system"; break;
    case VideoSourceKind::INPUT:
      if (QorStatus refused =
              checkNeededValue("video-source-id", arguments.getVideoSourceId(), Written::SerialisedDevice))
        return refused;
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
      if (QorStatus refused = checkNeededValue("video-source-id", arguments.getVideoSourceId())) return refused;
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
      if (QorStatus refused = checkNeededValue("audio-source-id", arguments.getAudioSourceId())) return refused;
      out = std::make_shared<cCaptureAudioNdiSrc>(arguments.getAudioSourceId());
      break;
    case AudioSourceKind::FILE: {
      const std::string given = arguments.getAudioSourceFilePath();
      // The file the description names: the reader opens it, not the text as given.
      const std::string path = elementText(given);
      if (!isLaunchWritable(path) || !isRegularFile(path)) return refusedOption("audio-source-file-path", given);
      auto file = std::make_shared<cCaptureAudioFileSrc>(given, arguments.getAudioFileFormat());
      // A type the source cannot read is the source's to say: it writes
      // nothing, and the description, a piece short, does not parse.
      if (file->getReadType() == cCaptureAudioFileSrc::kTypeWav && !wavFileHoldsSamples(path)) {
        QOR_LOG() << "The audio file [" << path << "] holds no sound";
        return status::InvalidConfiguration;
      }
      out = file;
      break;
    }
    case AudioSourceKind::WINDOW: {
      // Without a title the window is named by its handle, which is read as a
      // number and never written as such.
      if (!arguments.audioWindowByName && arguments.getAudioSourceId().empty()) return refusedEmpty("audio-source-id");
      auto window = arguments.audioWindowByName ? createAudioWindowSource(true, arguments.getAudioSourceName())
                                                : createAudioWindowSource(false, arguments.getAudioSourceId());
      // Process 0 would be no process tree at all: the sound of no
      // application is a capture that cannot be made, not some other sound.
      if (!window->hasTargetProcess()) {
        QOR_LOG() << "No process owns the window named for the audio capture: no application sound to capture";
        return status::AudioCaptureError;
      }
      out = window;
      break;
    }
    case AudioSourceKind::DEFAULT:
    case AudioSourceKind::BLACKMAGIC:
    case AudioSourceKind::TEST: {
      const std::string id = arguments.getAudioSourceId();
      if (id == "auto") {
        // "none" turns the exclusion off; any other name, the empty one
        // included, is looked up, and a name no process has excludes nothing.
        const std::string excluded = arguments.getExcludeAppAudio();
        auto loopback = std::make_shared<cCaptureAudioLoopbackSrc>();
        if (excluded != "none") loopback->excludeApplication(excluded);
        out = loopback;
      } else if (id != "-1") {
        if (QorStatus refused = checkNeededValue("audio-source-id", id, Written::SerialisedDevice)) return refused;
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
    // A path whose folder is missing, or that leads through a link that is
    // not followed, is the output's to fail when it starts.
    const std::string path = elementText(arguments.getSnapshotPath());
    if (!isLaunchWritable(path) || !isRegularFileOrAbsent(path))
      return refusedOption("snapshot-path", arguments.getSnapshotPath());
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
    if (!h264->setSlices(arguments.numSlicesH264Encoding))
      return refusedOption("num-slices-h264-encoding", std::to_string(arguments.numSlicesH264Encoding));
    if (!h264->setThreads(arguments.numThreadsVideoEncoding))
      return refusedOption("num-threads-video-encoding", std::to_string(arguments.numThreadsVideoEncoding));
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
  // The option is signed: a negative value arrives as a huge one and is refused as such.
  if (!encoding->setBitrate(static_cast<uint32_t>(arguments.bitrate)))
    return refusedOption("bitrate", std::to_string(arguments.bitrate));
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
    if (!aac->setBitrateKbps(arguments.audioBitrateAac / 1000))
      return refusedOption("audio-bitrate-aac", std::to_string(arguments.audioBitrateAac));
    out = aac;
  } else {
    for (const auto& [option, value] : {std::pair{"audio-type", arguments.getAudioType()},
                                        std::pair{"audio-bandwidth", arguments.getAudioBandwidth()},
                                        std::pair{"audio-bitrate-type", arguments.getAudioBitrateType()}}) {
      if (!isLaunchWritable(value)) return refusedOption(option, value);
    }
    auto opus = std::make_shared<cEncodingAudioOpusCfg>();
    opus->setFrameSize(arguments.audioFrameSize);
    opus->setAudioType(arguments.getAudioType());
    opus->setBandwidth(arguments.getAudioBandwidth());
    opus->setBitrateType(arguments.getAudioBitrateType());
    if (!opus->setBitrateKbps(arguments.audioBitrate / 1000))
      return refusedOption("audio-bitrate", std::to_string(arguments.audioBitrate));
    out = opus;
  }
  out->setChannels(arguments.audioNumChannels);
  return status::Success;
}

QorStatus createStreaming(const cAppArguments& arguments, std::shared_ptr<cStreamingCfg>& out) {
  out.reset();
  const StreamingKind kind = arguments.getStreamingKind();
  if (kind == StreamingKind::RTSP && !isLaunchWritable(arguments.getProtocol()))
    return refusedOption("protocol", arguments.getProtocol());
  std::shared_ptr<cStreamingCfg> output = makeStreamingOutput(kind, arguments.getSnapshotPath());
  bool accepted = true;
  if (isNetworkOutput(kind)) {
    accepted = output->setUrl(arguments.getUrl());
    if (auto rtsp = std::dynamic_pointer_cast<cStreamingRtspCfg>(output)) rtsp->setProtocols(arguments.getProtocol());
    else output->setBitrate(arguments.streamingBitrateKbps * 1000);
  }
  out = output;
  return accepted ? status::Success : status::InvalidStreamingUrl;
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
  // A snapshot file holds one picture and no sound: refused here rather than
  // written as a description with an audio branch that ends nowhere.
  if (withAudio && arguments.getStreamingKind() == StreamingKind::SNAPSHOT) {
    QOR_LOG() << "File streamer cannot process audio. A snapshot takes no audio source: use --audio-source-id=-1";
    result.status = status::InvalidConfiguration;
    return result;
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

  if (!pipeline->buildPipeline()) {
    result.status = pipeline->errorCode;
  } else if (arguments.getStreamingKind() == StreamingKind::PLAY &&
             !previewOutputsUsable(pipeline->getElementRef().get())) {
    result.status = status::StreamingError;
  }
  pipeline->setStatsConfiguration(cStatsConfiguration());
  pipeline->setPrintStats(true);
  pipeline->setJsonStats(arguments.getStatsPrintFormat() == StatsPrintFormat::JSON);
  result.pipeline = pipeline;
  return result;
}

}  // namespace korr::qor
