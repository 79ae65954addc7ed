#include "streaming/StreamingOutputs.h"

#include "streaming/cStreamingCfg.h"

namespace korr::qor {

namespace {

constexpr StreamingOutput kOutputs[] = {
    {StreamingKind::RTSP, "rtsp", UrlSchemeRtsp, "rtsp", ElementKindRtspSink, OutputPlace::Server, false,
     RawMedia::Never},
    {StreamingKind::RTMP, "rtmp", UrlSchemeRtmp, "rtmp", ElementKindRtmpSink, OutputPlace::Server, false,
     RawMedia::Never},
    {StreamingKind::SRT, "srt", UrlSchemeSrt, "srt", ElementKindSrtSink, OutputPlace::Server, false, RawMedia::Never},
    {StreamingKind::FAKE, "fake", UrlSchemeFake, "fake", ElementKindIdentity, OutputPlace::Nowhere, false,
     RawMedia::WhenEncodingSkipped},
    {StreamingKind::PLAY, "play", UrlSchemePlay, "play", ElementKindSinkWithoutMetric, OutputPlace::Screen, false,
     RawMedia::Always},
    {StreamingKind::SNAPSHOT, "snapshot", UrlSchemeSnapshot, "file", ElementKindSinkWithoutMetric, OutputPlace::File,
     true, RawMedia::Never},
};

enum class ErrorText { Debug, Message };

struct StreamingErrorText {
  ErrorText in;
  const char* text;
  QorStatus status;
};

// What the sinks write, in the order the texts are looked for.
constexpr StreamingErrorText kErrorTexts[] = {
    {ErrorText::Debug, "No valid RTSP URL was provided", status::InvalidStreamingUrl},
    {ErrorText::Debug, "Failed to connect", status::ConnectFailed},
    {ErrorText::Debug, "Could not receive message", status::StreamDataFailed},
    {ErrorText::Debug, "Could not send message", status::StreamDataFailed},
    // The RTSP sink lost its server and could not reconnect: it had been
    // streaming (a first connection that fails says "Failed to connect").
    {ErrorText::Debug, "Could not connect to server", status::StreamDataFailed},
    {ErrorText::Message, "Failed to connect", status::ConnectFailed},
    // The RTMP sink's word for a refused connection.
    {ErrorText::Message, "Could not connect to", status::ConnectFailed},
    {ErrorText::Debug, "domain g-io-error-quark", status::StreamDataFailed},
    // The SRT sink's word for a host that has no address: as for the RTMP
    // sink, no server was reached.
    {ErrorText::Debug, "Failed to resolve", status::ConnectFailed},
    // The SRT sink could not send: its connection is gone, or never came
    // ("does not exist", "was broken", "Error on SRT socket: ..." by the
    // moment the library noticed). The pipeline tells the two apart by what
    // the output had delivered.
    {ErrorText::Message, "Failed to write to SRT socket", status::StreamDataFailed},
};

}  // namespace

const StreamingOutput* streamingOutputOf(StreamingKind kind) {
  for (const StreamingOutput& output : kOutputs) {
    if (output.kind == kind) return &output;
  }
  return nullptr;
}

StreamingKind streamingKindOfOption(std::string_view option) {
  for (const StreamingOutput& output : kOutputs) {
    if (option == output.option) return output.kind;
  }
  return StreamingKind::INVALID;
}

StreamingKind streamingKindOfScheme(UrlSchemeKind scheme) {
  for (const StreamingOutput& output : kOutputs) {
    if (scheme == output.scheme) return output.kind;
  }
  return StreamingKind::INVALID;
}

bool isNetworkOutput(StreamingKind kind) {
  const StreamingOutput* output = streamingOutputOf(kind);
  return output && output->isNetwork();
}

bool takesRawMedia(StreamingKind kind, bool encodingSkipped) {
  const StreamingOutput* output = streamingOutputOf(kind);
  if (!output) return false;
  return output->raw == RawMedia::Always || (output->raw == RawMedia::WhenEncodingSkipped && encodingSkipped);
}

std::shared_ptr<cStreamingCfg> makeStreamingOutput(StreamingKind kind, const std::string& snapshotPath) {
  switch (kind) {
    case StreamingKind::RTSP: return std::make_shared<cStreamingRtspCfg>();
    case StreamingKind::RTMP: return std::make_shared<cStreamingRtmpCfg>();
    case StreamingKind::SRT: return std::make_shared<cStreamingSrtCfg>();
    case StreamingKind::SNAPSHOT: return std::make_shared<cStreamingFileCfg>(snapshotPath);
    case StreamingKind::PLAY: return std::make_shared<cStreamingPlayCfg>();
    case StreamingKind::FAKE:
    case StreamingKind::INVALID: break;
  }
  return std::make_shared<cStreamingFakeCfg>();
}

QorStatus classifyStreamingErrorTexts(const std::string& debugText, const std::string& messageText) {
  for (const StreamingErrorText& rule : kErrorTexts) {
    const std::string& text = rule.in == ErrorText::Debug ? debugText : messageText;
    if (text.find(rule.text) != std::string::npos) return rule.status;
  }
  return status::StreamingError;
}

}  // namespace korr::qor
