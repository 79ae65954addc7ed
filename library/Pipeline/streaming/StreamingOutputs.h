#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "QorStatus.h"
#include "core/NamedElement.h"
#include "streaming/QorUrl.h"

namespace korr::qor {

class cStreamingCfg;

// The output a run asks for: by its --streaming-protocol value, or under
// "auto" by the scheme of its URL.
enum class StreamingKind : int { RTSP = 0, RTMP = 1, SRT = 2, FAKE = 3, PLAY = 4, SNAPSHOT = 5, INVALID = 6 };

// Where an output's stream goes.
enum class OutputPlace { Server, File, Screen, Nowhere };

// Whether an output takes the media unencoded.
enum class RawMedia { Never, Always, WhenEncodingSkipped };

// What one output kind is. The table behind streamingOutputOf is the one
// place that knows the kinds: the arguments, the builder, the outputs
// themselves, the metrics, the application and the performance suite ask it.
struct StreamingOutput {
  StreamingKind kind;
  // Its --streaming-protocol value.
  const char* option;
  // The scheme kind of the URLs that pick it under "auto".
  UrlSchemeKind scheme;
  // What its output's getProtocolName() answers.
  const char* protocolName;
  // The kind of its "streaming-out-element", which picks the streaming
  // metric (makeStreamingMetric).
  ElementKind sink;
  OutputPlace place;
  // It keeps no queues and gets no metrics.
  bool noQueues;
  RawMedia raw;

  // Delivers to a server at the URL it is given.
  bool isNetwork() const { return place == OutputPlace::Server; }
};

// The kind's entry; nullptr for INVALID.
const StreamingOutput* streamingOutputOf(StreamingKind kind);
// The kind a --streaming-protocol value names ("auto" is none of them);
// INVALID for any other text.
StreamingKind streamingKindOfOption(std::string_view option);
// The kind a URL scheme picks under "auto"; INVALID for schemes that name
// no output (file, http, tcp, udp and any other).
StreamingKind streamingKindOfScheme(UrlSchemeKind scheme);

bool isNetworkOutput(StreamingKind kind);
// Whether the kind's output is handed the media unencoded.
bool takesRawMedia(StreamingKind kind, bool encodingSkipped);

// A new output of the kind, not yet given its URL; the snapshot file is
// written at snapshotPath. INVALID gives the measuring output.
std::shared_ptr<cStreamingCfg> makeStreamingOutput(StreamingKind kind, const std::string& snapshotPath);

// The status of an error that an output's "streaming-out-element" posted,
// by what its sink writes into the debug and message texts: the first text
// found wins, and an error with none of them is 100.
QorStatus classifyStreamingErrorTexts(const std::string& debugText, const std::string& messageText);

}  // namespace korr::qor
