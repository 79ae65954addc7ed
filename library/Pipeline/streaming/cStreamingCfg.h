#pragma once

#include <gst/gst.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/ElementNames.h"
#include "core/NamedElement.h"
#include "core/QorFiles.h"
#include "streaming/StreamingOutputs.h"

namespace korr::qor {

// The end of a pipeline: the sink text that ends the video branch (or the
// audio branch without video) and the join that ends an audio branch beside
// a video branch.
class cStreamingCfg {
 public:
  cStreamingCfg() = default;
  virtual std::string getSinkElement() = 0;
  virtual ~cStreamingCfg() = default;
  // Refuses a URL that no launch description can carry byte for byte.
  virtual bool setUrl(const std::string& value);
  virtual std::string getAudioJoin() { return std::string(names::muxer) + "."; }
  virtual std::string getDescription() { return getSinkElement(); }
  virtual std::string getProtocolName() { return protocolName; }
  virtual bool setBitrate(uint32_t bitsPerSecond) {
    bitrate = bitsPerSecond;
    return true;
  }
  virtual uint32_t getBitrate() { return bitrate; }
  // A start is about to play the pipeline: an output that writes a file of
  // its own points its sink there.
  virtual void beginOutput(GstElement* /*pipeline*/) {}
  // The stream has ended (complete), or it was stopped or failed first:
  // what the output wrote is put in place, or discarded. False when the
  // stream ended and what it wrote did not reach its place: a failed output.
  virtual bool endOutput(bool /*complete*/) { return true; }

  NamedElement& getStreamingElement() { return streamingElement; }
  bool hasNoQueues() const { return noQueues; }
  bool isAppStreaming() const;
  std::string getUrl() const { return url; }

 protected:
  // An output of one of the engine's kinds, as its entry describes it.
  explicit cStreamingCfg(StreamingKind kind);

  std::string url;
  NamedElement streamingElement{names::streamingOutElement, ElementKindNotSet};
  uint32_t bitrate = 0;
  std::string protocolName;
  bool noQueues = false;
};

// An output the application consumes.
class cStreamingAppCfg : public cStreamingCfg {};

inline bool cStreamingCfg::isAppStreaming() const { return dynamic_cast<const cStreamingAppCfg*>(this) != nullptr; }

// A measuring sink: the data goes nowhere.
class cStreamingFakeCfg : public cStreamingCfg {
 public:
  cStreamingFakeCfg();
  std::string getSinkElement() override {
    return std::string("identity name=") + names::streamingOutElement + " ! fakesink";
  }
  std::string getAudioJoin() override { return "fakesink"; }
};

// One snapshot image file. The sink writes the picture into a file of its
// own beside the path, which takes the path's place once the picture is
// whole: a snapshot stopped before its picture leaves the path as it was,
// and a reader of the path never finds half a picture there. That file is
// made new under a name nobody can guess and the sink writes through the
// descriptor that made it, so nothing planted beside the path is ever
// opened; a file that the picture replaces keeps its permission bits. A
// link at the path or on the way to it is followed only where the system
// follows a protected link (resolveProtectedPath): another user's link in
// a sticky folder that anyone may write fails the output instead.
class cStreamingFileCfg : public cStreamingCfg {
 public:
  explicit cStreamingFileCfg(std::string path);
  ~cStreamingFileCfg() override;
  std::string getSinkElement() override;
  std::string getAudioJoin() override;
  void beginOutput(GstElement* pipeline) override;
  bool endOutput(bool complete) override;

  // Where the sink writes until the picture is complete; empty before a start.
  std::string getPartPath() const { return partPath; }
  // The part of a destination name that the part file's name carries: all of
  // it, or as much as keeps the part file's name a legal one.
  static std::string partNameStem(const std::string& name);

 private:
  std::string location;
  // Where the location led at the start, links followed where the system
  // follows protected links: the picture replaces the file a link names,
  // not the link.
  std::string destination;
  std::string partPath;
  // While a start writes: the destination's folder, the file made there and
  // the names of both in it.
  FileDescriptor folder;
  FileDescriptor part;
  std::string partName;
  std::string destinationName;
  // The permission bits of the file the picture replaces, when there is one
  // and it is this user's or the folder owner's.
  std::optional<mode_t> keptMode;
  // A start has begun writing and its end has not been seen.
  bool begun = false;
};

// The local screen and speakers.
class cStreamingPlayCfg : public cStreamingCfg {
 public:
  cStreamingPlayCfg();
  std::string getSinkElement() override {
    return std::string("autovideosink sync=false name=") + names::streamingOutElement;
  }
  std::string getAudioJoin() override { return "autoaudiosink sync=false"; }
};

// The automatic preview sinks try every real output and keep a fake sink
// when none opens (no display, no sound server): a preview that nobody can
// see or hear would run "successfully" for ever. Each automatic sink of the
// pipeline is brought to READY, where it makes its choice, and judged by what
// it chose. A refused preview's pipeline is left in the NULL state.
bool previewOutputsUsable(GstElement* pipeline);

class cStreamingRtmpCfg : public cStreamingCfg {
 public:
  cStreamingRtmpCfg();
  std::string getSinkElement() override;
};

class cStreamingRtspCfg : public cStreamingCfg {
 public:
  cStreamingRtspCfg();
  std::string getSinkElement() override;
  // A second pad of the RTSP sink takes the audio.
  std::string getAudioJoin() override { return std::string(names::streamingOutElement) + "."; }
  virtual bool setProtocols(const std::string& value) {
    protocols = value;
    return true;
  }

 private:
  std::string protocols = "tcp";
};

class cStreamingSrtCfg : public cStreamingCfg {
 public:
  cStreamingSrtCfg();
  std::string getSinkElement() override;
  // Splits the stream id off the URL and keeps a maxbw parameter in the uri;
  // false for another scheme, a missing stream id or a maxbw that is no
  // 32-bit integer.
  bool setUrl(const std::string& value) override;

  std::string getUri() const { return uri; }
  std::string getStreamId() const { return streamId; }
  int32_t getMaxBandwidth() const { return maxBandwidth; }

 private:
  std::string uri;
  std::string streamId;
  int32_t maxBandwidth = -1;
};

}  // namespace korr::qor
