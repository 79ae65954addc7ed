#include "qortest/ReceivedMedia.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "qortest/Process.h"
#include "qortest/Wait.h"

namespace qortest {

namespace {

// ffprobe writes numbers of its frame entries as JSON numbers or as texts,
// by entry; an entry it has no value for is absent or "N/A".
double numberOf(const nlohmann::json& entry, const char* key) {
  const auto value = entry.find(key);
  if (value == entry.end()) return NAN;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return NAN;
  try {
    return std::stod(value->get<std::string>());
  } catch (const std::exception&) {
    return NAN;
  }
}

}  // namespace

std::string DecodedMedia::summary() const {
  std::ostringstream text;
  text << "video " << (videoCodec.empty() ? "none" : videoCodec) << ": " << pictures << " pictures";
  for (const auto& [size, count] : pictureSizes) text << ", " << count << " of " << size.first << "x" << size.second;
  if (medianPictureSpacing >= 0) text << ", median spacing " << medianPictureSpacing * 1000 << " ms";
  text << "; audio " << (audioCodec.empty() ? "none" : audioCodec) << ": " << audioFrames << " frames of "
       << samplesPerAudioFrame << " samples at " << sampleRate << " Hz";
  if (!problems.empty()) text << "; ffprobe: " << problems.substr(0, 600);
  return text.str();
}

DecodedMedia decodeMedia(const std::string& path, std::chrono::milliseconds timeout) {
  const ProcessResult result =
      runProcess({"ffprobe", "-v", "error", "-show_entries",
                  "stream=codec_type,codec_name,sample_rate:frame=media_type,width,height,nb_samples,"
                  "best_effort_timestamp_time",
                  "-of", "json", path},
                 {.timeout = timeout});
  DecodedMedia media;
  media.problems = result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
  if (document.is_discarded()) return media;
  // A transport stream lists its streams again in its program; the first
  // of each kind names the codec.
  for (const auto& stream : document.value("streams", nlohmann::json::array())) {
    const std::string type = stream.value("codec_type", "");
    if (type == "video" && media.videoCodec.empty()) media.videoCodec = stream.value("codec_name", "");
    if (type == "audio" && media.audioCodec.empty()) {
      media.audioCodec = stream.value("codec_name", "");
      media.sampleRate = int(numberOf(stream, "sample_rate"));
    }
  }
  std::vector<double> times;
  for (const auto& frame : document.value("frames", nlohmann::json::array())) {
    const std::string type = frame.value("media_type", "");
    if (type == "video") {
      ++media.pictures;
      ++media.pictureSizes[{int(numberOf(frame, "width")), int(numberOf(frame, "height"))}];
      const double time = numberOf(frame, "best_effort_timestamp_time");
      if (!std::isnan(time)) times.push_back(time);
    } else if (type == "audio") {
      if (media.audioFrames++ == 0) media.samplesPerAudioFrame = int(numberOf(frame, "nb_samples"));
    }
  }
  // The median, not the mean: a loaded machine may stamp the first
  // pictures late or alike, the run's own rate shows in the rest.
  std::sort(times.begin(), times.end());
  std::vector<double> spacings;
  for (size_t i = 1; i < times.size(); ++i) spacings.push_back(times[i] - times[i - 1]);
  if (!spacings.empty()) {
    std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
    media.medianPictureSpacing = spacings[spacings.size() / 2];
  }
  return media;
}

namespace {

// What is wrong with the recording, or empty.
std::string differences(const DecodedMedia& media, const SentMedia& sent) {
  std::ostringstream wrong;
  // A loaded machine may spend part of a short run starting up, or lose the
  // last moment of it at the stop: half of the sure time at least. A live
  // source never makes more than its rate, and the second on top covers
  // the edges of the run.
  const auto expectCount = [&](const char* what, int count, double perSecond) {
    const double least = sent.minSeconds * perSecond / 2;
    const double most = (sent.maxSeconds + 1) * perSecond;
    if (count < least || count > most)
      wrong << what << ": " << count << ", not between " << least << " and " << most << "; ";
  };
  if (media.videoCodec != "h264") wrong << "video codec \"" << media.videoCodec << "\", not h264; ";
  expectCount("pictures", media.pictures, sent.framerate);
  for (const auto& [size, count] : media.pictureSizes)
    if (size != std::pair{sent.width, sent.height})
      wrong << count << " pictures of " << size.first << "x" << size.second << ", not " << sent.width << "x"
            << sent.height << "; ";
  const double spacing = 1 / sent.framerate;
  if (media.medianPictureSpacing >= 0 && std::abs(media.medianPictureSpacing - spacing) > spacing * 0.15)
    wrong << "median spacing of the pictures " << media.medianPictureSpacing * 1000 << " ms, not about "
          << spacing * 1000 << " ms; ";
  if (!sent.audio) {
    if (!media.audioCodec.empty() || media.audioFrames > 0) wrong << "audio where none was sent; ";
  } else if (media.samplesPerAudioFrame <= 0 || media.sampleRate <= 0) {
    wrong << "no audio frame decoded; ";
  } else {
    expectCount("audio frames", media.audioFrames, double(media.sampleRate) / media.samplesPerAudioFrame);
  }
  return wrong.str();
}

}  // namespace

::testing::AssertionResult receivedWhatWasSent(const std::string& path, const SentMedia& sent,
                                               std::chrono::milliseconds timeout) {
  DecodedMedia media;
  std::string wrong;
  waitUntil(
      [&] {
        media = decodeMedia(path);
        return (wrong = differences(media, sent)).empty();
      },
      timeout, std::chrono::milliseconds(200));
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": " << wrong << "decoded " << media.summary();
}

}  // namespace qortest
