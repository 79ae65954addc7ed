#include "streaming/cStreamingCfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/ElementFactory.h"
#include "core/ElementNames.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"
#include "qor/GstRef.h"
#include "streaming/QorUrl.h"

namespace korr::qor {

namespace {

// Judged as the sink gets it: a URL in one pair of quotes is the URL they hold.
bool checkStreamingUrl(const std::string& url) {
  const std::string problem = streamingUrlProblem(elementText(url));
  if (problem.empty()) return true;
  // Escaped: the URL may hold line ends of its own.
  QOR_LOG() << "The streaming URL [" << escapeJsonString(url) << "] cannot be used: " << problem;
  return false;
}

}  // namespace

cStreamingCfg::cStreamingCfg(StreamingKind kind) {
  if (const StreamingOutput* output = streamingOutputOf(kind)) {
    streamingElement.setKind(output->sink);
    protocolName = output->protocolName;
    noQueues = output->noQueues;
  }
}

bool cStreamingCfg::setUrl(const std::string& value) {
  if (!checkStreamingUrl(value) || !checkLaunchWritable(value, "streaming URL")) return false;
  url = value;
  return true;
}

cStreamingFakeCfg::cStreamingFakeCfg() : cStreamingCfg(StreamingKind::FAKE) {}

cStreamingFileCfg::cStreamingFileCfg(std::string path)
    : cStreamingCfg(StreamingKind::SNAPSHOT), location(std::move(path)) {}

std::string cStreamingFileCfg::getSinkElement() {
  if (!checkLaunchWritable(location, "snapshot path")) return "";
  return "filesink location=" + launchValue(location) + " name=" + names::streamingOutElement;
}

cStreamingFileCfg::~cStreamingFileCfg() { endOutput(false); }

namespace {

// The longest name a folder entry takes, in bytes, and what the part file's
// name adds to the stem: a dot before and after it, 16 random letters and
// ".part".
constexpr size_t kMaxFileName = 255;
constexpr size_t kPartNameExtra = 1 + 1 + 16 + 5;

// The path an opened folder has now; empty when it cannot be read.
std::string pathOfFolder(int folder) {
  char path[4096];
  const std::string own = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t length = ::readlink(own.c_str(), path, sizeof path);
  return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length)) : "";
}

std::string pathInFolder(const std::string& folderPath, const std::string& name) {
  return (folderPath == "/" ? "" : folderPath) + "/" + name;
}

}  // namespace

std::string cStreamingFileCfg::partNameStem(const std::string& name) {
  if (name.size() + kPartNameExtra <= kMaxFileName) return name;
  // Cut on a character's first byte, so that the stem stays readable text.
  size_t length = kMaxFileName - kPartNameExtra;
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return name.substr(0, length);
}

void cStreamingFileCfg::beginOutput(GstElement* pipeline) {
  endOutput(false);
  begun = true;
  // The folder is walked to by descriptors and kept: whatever is renamed or
  // planted on the way after the walk, the picture goes where it led. A link
  // it refuses leaves no folder, and the sink no file. The path walked is
  // the one the sink's description names.
  const std::string path = elementText(location);
  ResolvedPath resolved = resolveProtectedPath(path);
  if (resolved.linkRefused)
    QOR_LOG() << "The snapshot path " << location
              << " leads through a link of another user in a folder that anyone may write: it is not followed";
  folder = std::move(resolved.folder);
  destinationName = resolved.name;
  const std::string folderPath = folder ? pathOfFolder(folder.get()) : "";
  destination = folderPath.empty() ? path : pathInFolder(folderPath, destinationName);
  struct stat replaced {};
  struct stat holder {};
  keptMode.reset();
  // The name is followed no further: a link put there since the walk gives
  // no bits, and the rename replaces it rather than what it names. A link
  // the walk followed to nothing yet has led here, so the picture is made
  // where it leads and the link stays. Only a file of this user's or of the
  // folder owner's gives its bits: another user may have left one that
  // anyone may write where the picture goes, and the picture would then be
  // that user's to rewrite.
  if (folder && ::fstatat(folder.get(), destinationName.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(replaced.st_mode) && ::fstat(folder.get(), &holder) == 0 &&
      (replaced.st_uid == ::geteuid() || replaced.st_uid == holder.st_uid))
    keptMode = replaced.st_mode & 0777;
  // Beside the destination, so that the rename stays on its file system;
  // hidden, and made anew by this start alone. A picture that replaces a
  // file stays private until it takes that file's bits; a new one gets what
  // a plain create gives.
  if (folder)
    part = createUniqueFile(folder.get(), "." + partNameStem(destinationName) + ".", ".part", keptMode ? 0600 : 0666,
                            partName);
  partPath = part && !folderPath.empty() ? pathInFolder(folderPath, partName) : "";
  if (!part) QOR_LOG() << "No file for the snapshot could be made beside " << destination;
  if (!pipeline || !GST_IS_BIN(pipeline)) return;
  auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline), names::streamingOutElement));
  if (!sink || !g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "location")) return;
  // The sink opens its location by name: the name of the descriptor made
  // here reaches that very file, whatever is put at the part's name since.
  // Without a file the sink has no location and fails its start.
  const std::string own = "/proc/self/fd/" + std::to_string(part.get());
  g_object_set(sink.get(), "location", part ? own.c_str() : nullptr, nullptr);
}

bool cStreamingFileCfg::endOutput(bool complete) {
  if (!part) {
    // A start that made no file has no picture to put anywhere.
    if (complete && begun) QOR_LOG() << "The snapshot could not be put in place at " << destination;
    const bool failed = complete && begun;
    begun = false;
    return !failed;
  }
  begun = false;
  struct stat written {};
  struct stat named {};
  const bool made = ::fstat(part.get(), &written) == 0;
  const bool whole = complete && made && written.st_size > 0;
  // Only the file this start made is put in place or removed, should its
  // name have been taken over meanwhile.
  const bool ours = made && ::fstatat(folder.get(), partName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == written.st_dev && named.st_ino == written.st_ino;
  bool placed = false;
  if (whole && ours) {
    if (keptMode) ::fchmod(part.get(), *keptMode);
    placed = ::renameat(folder.get(), partName.c_str(), folder.get(), destinationName.c_str()) == 0;
  }
  if (complete && !placed) QOR_LOG() << "The snapshot could not be put in place at " << destination;
  if (ours && !placed) ::unlinkat(folder.get(), partName.c_str(), 0);
  part.reset();
  folder.reset();
  // A stream that ended without its picture reaching the path has failed;
  // one stopped first was cut short.
  return !complete || placed;
}

std::string cStreamingFileCfg::getAudioJoin() {
  QOR_LOG() << "File streamer cannot process audio.";
  return "";
}

cStreamingPlayCfg::cStreamingPlayCfg() : cStreamingCfg(StreamingKind::PLAY) {}

namespace {

// Calls visit with each direct child of the bin.
template <typename Visit>
void forEachChild(GstBin* bin, Visit visit) {
  auto children = gst::adopt(gst_bin_iterate_elements(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(children.get(), &item) == GST_ITERATOR_OK) {
    visit(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
}

}  // namespace

bool previewOutputsUsable(GstElement* pipeline) {
  if (!pipeline || !GST_IS_BIN(pipeline)) return true;
  bool usable = true;
  forEachChild(GST_BIN(pipeline), [&](GstElement* child) {
    const std::string kind = factoryNameOf(child);
    if (kind != "autovideosink" && kind != "autoaudiosink") return;
    bool chosen = gst_element_set_state(child, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    if (chosen) {
      forEachChild(GST_BIN(child), [&](GstElement* sink) {
        if (factoryNameOf(sink) == "fakesink") chosen = false;
      });
    }
    if (!chosen) {
      QOR_LOG() << "No usable output for " << kind << " (no display or no sound output): the preview cannot play";
      usable = false;
    }
  });
  if (!usable) gst_element_set_state(pipeline, GST_STATE_NULL);
  return usable;
}

cStreamingRtmpCfg::cStreamingRtmpCfg() : cStreamingCfg(StreamingKind::RTMP) {}

std::string cStreamingRtmpCfg::getSinkElement() {
  if (url.empty()) {
    QOR_LOG() << "RTMP URL is empty. You should provide a RTMP URL";
    return "";
  }
  if (!checkLaunchWritable(url, "RTMP URL")) return "";
  std::string text =
      std::string("flvmux streamable=true name=") + names::muxer + " ! rtmp2sink location=" + launchValue(url);
  if (bitrate != 0) text += " max-bitrate=" + std::to_string(bitrate);
  return text + " name=" + names::streamingOutElement;
}

cStreamingRtspCfg::cStreamingRtspCfg() : cStreamingCfg(StreamingKind::RTSP) {}

std::string cStreamingRtspCfg::getSinkElement() {
  if (url.empty()) {
    QOR_LOG() << "RTSP URL is empty. You should provide a RTSP";
    return "";
  }
  if (!checkLaunchWritable(url, "RTSP URL") || !checkLaunchWritable(protocols, "RTSP transport")) return "";
  return "rtspclientsink location=" + launchValue(url) + " protocols=" + launchValue(protocols) +
         " tcp-timeout=5000000 name=" + names::streamingOutElement;
}

cStreamingSrtCfg::cStreamingSrtCfg() : cStreamingCfg(StreamingKind::SRT) {}

std::string cStreamingSrtCfg::getSinkElement() {
  if (url.empty()) {
    QOR_LOG() << "SRT URL is empty. You should provide a SRT URL";
    return "";
  }
  if (!checkLaunchWritable(uri, "SRT URI") || !checkLaunchWritable(streamId, "SRT stream id")) return "";
  // A stream id such as #!::r=live/x,m=publish holds launch syntax; both
  // values go in as single tokens. The sink would otherwise keep trying to
  // reconnect to a receiver that has gone, with only a warning on the bus:
  // a lost receiver has to end the run like a lost RTMP or RTSP server.
  std::string text = std::string("mpegtsmux alignment=7 name=") + names::muxer + " ! srtsink uri=" + launchValue(uri) +
                     " streamid=" + launchValue(streamId) + " auto-reconnect=false";
  if (bitrate != 0) text += " max-bitrate=" + std::to_string(bitrate);
  return text + " name=" + names::streamingOutElement;
}

bool cStreamingSrtCfg::setUrl(const std::string& value) {
  if (!checkStreamingUrl(value)) return false;
  if (urlSchemeKind(value) != UrlSchemeSrt) {
    QOR_LOG() << "Invalid protocol in URL: " << value << " Expected srt.";
    return false;
  }
  const auto parameters = parseUrlQuery(value);
  const auto id = parameters.find("streamid");
  const std::string newStreamId = id == parameters.end() ? "" : id->second;
  std::string newUri = removeUrlQueryParameter(value, "streamid");
  maxBandwidth = -1;
  bool answer = true;
  const auto maxbw = parameters.find("maxbw");
  if (maxbw == parameters.end()) {
    newUri = addUrlQueryParameter(newUri, "maxbw", "-1");
  } else if (!readLeadingInt32(maxbw->second, maxBandwidth)) {
    QOR_LOG() << "Invalid maxbw value in SRT URL. Expected int, got " << maxbw->second;
    answer = false;
  }
  if (!isLaunchWritable(newUri) || !isLaunchWritable(newStreamId)) {
    QOR_LOG() << "The SRT URL [" << value << "] cannot be written into a launch description";
    return false;
  }
  if (!newStreamId.empty()) {
    uri = newUri;
    streamId = newStreamId;
    url = value;
    return answer;
  }
  QOR_LOG() << "Error: No streamid specified in SRT uri. Supported syntax for SRT uri is: "
               "srt://<hostname>:<port>?(<param1>&<param2>&...)streamid=#!::r=<streamid>,m=publish "
               "(Ex: srt://127.0.0.1:10080?streamid=#!::r=live/livestream,m=publish)";
  uri.clear();
  streamId.clear();
  url.clear();
  maxBandwidth = -1;
  return false;
}

}  // namespace korr::qor
