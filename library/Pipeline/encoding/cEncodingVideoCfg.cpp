#include "encoding/cEncodingVideoCfg.h"

#include <cstdlib>

#include "core/PixelFormat.h"
#include "capture/cQueue.h"
#include "core/QorLog.h"
#include "capture/cCaptureAppSources.h"

namespace korr::qor {

namespace {

constexpr uint32_t boundedMaxWidth = 3840;
constexpr uint32_t boundedMaxHeight = 2160;

// The NVIDIA H.265 encoder is looked up under the name it is written with,
// so that a registry holding only another NVIDIA element never yields a
// fragment naming a missing one.
constexpr const char* nvidiaH265Factory = "nvd3d11h265enc";
constexpr const char* quickSyncH265Factory = "qsvh265enc";
constexpr const char* mediaFoundationH265Factory = "mfh265enc";
constexpr const char* nvidiaH264Factory = "nvh264enc";

}  // namespace

bool isIgnoreMaxResolutionSet() { return std::getenv("QOR_TESTING_IGNORE_MAX_RESOLUTION") != nullptr; }

cEncodingVideoCfg::cEncodingVideoCfg() {
  queueName = "video-encoding-queue-out";
  queueElement.setName(queueName);
  identityElement.setName("video-encoding-identity-out");
}

std::string cEncodingVideoCfg::getDescription() {
  // The encoder text goes first: it settles the vendor, the raw format and
  // the alignment that the steps below write.
  const std::string encoder = getEncoderElement();
  if (encoder.empty()) {
    QOR_LOG() << "Impossible to create the video encoder: plugin build failed";
    return "";
  }
  std::string text;
  if (allowRescale && (maxWidth > 0 || maxHeight > 0) && width == 0) {
    text += "qorvideoscale n-threads=4 max-width=" + std::to_string(aligned(maxWidth)) +
            " max-height=" + std::to_string(aligned(maxHeight)) + " ! ";
  }
  text += "videoscale n-threads=4 add-borders=true";
  text += " ! queue max-size-buffers=1";
  if (videorateEnabled) {
    text += std::string(" ! queue ! videorate drop-only=") + (dropOnly ? "1" : "0") + " name=" + rateElement.getName();
  }
  const std::string caps = getCaps();
  if (!caps.empty()) text += " ! " + caps;
  text += " ! " + encoder + " ! identity name=video-encoding-identity-out";
  if (encodingQueueEnabled) text += writeBranchQueue(queueName, queueBuffers, queueLeaky);
  return text;
}

std::string cEncodingVideoCfg::getCaps() {
  std::string caps = "video/x-raw,pixel-aspect-ratio=1/1";
  if (width > 0) caps += ",width=" + std::to_string(aligned(width)) + ",height=" + std::to_string(aligned(height));
  if (framerateNum > 0) caps += ",framerate=" + std::to_string(framerateNum) + "/" + std::to_string(framerateDen);
  switch (rawFormat) {
    case 1: caps += ",format=I420"; break;
    case 2: caps += ",format=NV12"; break;
    case 3: caps += ",format=P010_10LE"; break;
    case 4: caps += ",format=Y444"; break;
    case 5: caps += ",format=Y444_16LE"; break;
    case 6: caps += ",format=RGBA"; break;
    default: break;
  }
  return caps;
}

bool cEncodingVideoCfg::setResolution(uint32_t newWidth, uint32_t newHeight) {
  width = newWidth;
  height = newHeight;
  return true;
}

bool cEncodingVideoCfg::checkMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) const {
  if (newMaxWidth <= maxScalerSize && newMaxHeight <= maxScalerSize) return true;
  QOR_LOG() << "Invalid maximum resolution [" << newMaxWidth << "x" << newMaxHeight
            << "]: each side must be at most " << maxScalerSize;
  return false;
}

bool cEncodingVideoCfg::setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) {
  if (!checkMaxResolution(newMaxWidth, newMaxHeight)) return false;
  maxWidth = newMaxWidth;
  maxHeight = newMaxHeight;
  return true;
}

bool cEncodingVideoCfg::setFramerate(uint32_t numerator, uint32_t denominator) {
  if (numerator == 0 || denominator == 0) numerator = denominator = 0;
  framerateNum = numerator;
  framerateDen = denominator;
  return true;
}

bool cEncodingVideoCfg::setBitrate(uint32_t kbps) {
  if (kbps > maxBitrateKbps) {
    QOR_LOG() << "Invalid video bitrate [" << kbps << "] kbps: the maximum is " << maxBitrateKbps << " kbps";
    return false;
  }
  bitrate = kbps;
  return true;
}

bool cEncodingVideoCfg::setDropOnly(bool value) {
  dropOnly = value;
  return true;
}

double cEncodingVideoCfg::getFramerate() {
  return framerateDen == 0 ? 0.0 : static_cast<double>(framerateNum) / static_cast<double>(framerateDen);
}

bool cEncodingVideoCfg::setPixelFormat(const std::string& format) {
  if (!isAcceptedPixelFormat(format, getSupportedPixelFormats())) return false;
  pixelFormat = format;
  return true;
}

uint64_t cEncodingVideoCfg::getGopSize() const {
  if (framerateNum == 0 || framerateDen == 0) return 30;
  return static_cast<uint64_t>(static_cast<double>(framerateNum) / static_cast<double>(framerateDen) + 0.5);
}

// H.264

cEncodingVideoH264Cfg::cEncodingVideoH264Cfg() {
  codecName = "h264";
  maxWidth = boundedMaxWidth;
  maxHeight = boundedMaxHeight;
}

bool cEncodingVideoH264Cfg::setSlices(int32_t count) {
  if (count < 0) {
    QOR_LOG() << "Invalid number of slices [" << count << "] for the H.264 encoder";
    return false;
  }
  slices = count;
  return true;
}

bool cEncodingVideoH264Cfg::setThreads(int32_t count) {
  if (count < 0) {
    QOR_LOG() << "Invalid number of threads [" << count << "] for the H.264 encoder";
    return false;
  }
  threads = count;
  return true;
}

namespace {

// Shared by the H.264 and H.265 kinds: without the testing variable the
// maximum never exceeds 3840 x 2160, and 0 means that bound as well.
bool boundMaxResolution(uint32_t& maxWidth, uint32_t& maxHeight, uint32_t newMaxWidth, uint32_t newMaxHeight) {
  if (isIgnoreMaxResolutionSet()) {
    maxWidth = newMaxWidth;
    maxHeight = newMaxHeight;
    return true;
  }
  maxWidth = newMaxWidth >= 1 && newMaxWidth <= boundedMaxWidth ? newMaxWidth : boundedMaxWidth;
  maxHeight = newMaxHeight >= 1 && newMaxHeight <= boundedMaxHeight ? newMaxHeight : boundedMaxHeight;
  return true;
}

}  // namespace

bool cEncodingVideoH264Cfg::setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) {
  if (isIgnoreMaxResolutionSet() && !checkMaxResolution(newMaxWidth, newMaxHeight)) return false;
  return boundMaxResolution(maxWidth, maxHeight, newMaxWidth, newMaxHeight);
}

int32_t cEncodingVideoH264Cfg::chooseEncoder() {
  const bool nvidia = isElementFactoryRegistered(nvidiaH264Factory);
  const char* const fallback =
      "Preferred H.264 encoder is [nvidia], but [nvidia] h.264 encoder is not available on this system; fallback to "
      "[openh264].";
  switch (processingUnit) {
    case 0:
      if (preferredEncoder == 0 || preferredEncoder == 2) return nvidia ? EncoderNvidia : EncoderOpenH264;
      return EncoderOpenH264;
    case 1:
      if (preferredEncoder != 2) return EncoderOpenH264;
      if (nvidia) {
        QOR_LOG() << "Preferred H.264 video encoder is [nvidia]; Ignoring the preferred processing unit [CPU].";
        return EncoderNvidia;
      }
      QOR_LOG() << fallback;
      return EncoderOpenH264;
    case 2:
      if (preferredEncoder == 2) {
        if (nvidia) return EncoderNvidia;
        QOR_LOG() << fallback;
        return EncoderOpenH264;
      }
      if (preferredEncoder == 0) {
        if (nvidia) return EncoderNvidia;
        QOR_LOG() << "Preferred processing unit for H.264 encoding is [GPU], but [nvidia] h.264 encoder is not "
                     "available on this system; fallback to [openh264].";
        return EncoderOpenH264;
      }
      QOR_LOG() << "Preferred H.264 video encoder is [openh264]; Ignoring the preferred processing unit [GPU].";
      return EncoderOpenH264;
    default:
      return EncoderNone;
  }
}

std::string cEncodingVideoH264Cfg::getEncoderElement() {
  std::string text;
  switch (chooseEncoder()) {
    case EncoderOpenH264:
      // OpenH264 takes bits per second; the product is formed in 64 bits.
      text = "openh264enc bitrate=" + std::to_string(static_cast<uint64_t>(bitrate) * 1000) +
             " gop-size=" + std::to_string(getGopSize()) + " complexity=0 rate-control=bitrate slice-mode=" +
             (slices > 0 ? "n-slices" : "auto") + " multi-thread=" + std::to_string(threads == 0 ? 4 : threads);
      if (slices > 0) text += " num-slices=" + std::to_string(slices);
      encoderVendor = "openh264";
      encoderElementName = "openh264enc";
      break;
    case EncoderNvidia:
      text = "nvh264enc rc-mode=cbr gop-size=" + std::to_string(getGopSize()) +
             " strict-gop=true bitrate=" + std::to_string(bitrate) + " preset=low-latency-hp zerolatency=true";
      encoderVendor = "nvidia";
      encoderElementName = "nvh264enc";
      rawFormat = 1;
      break;
    default:
      QOR_LOG() << "Unexpected error during the creation of H.264 video encoder";
      return "";
  }
  return text + " name=video-encoding-element ! h264parse config-interval=-1";
}

void cEncodingVideoH264Cfg::reduceAppWindowResolution(const std::shared_ptr<cCaptureVideoSrc>& source) {
  auto* app = dynamic_cast<cCaptureVideoAppSrc*>(source.get());
  if (!app) return;
  const int32_t sourceWidth = app->getWidth();
  const int32_t sourceHeight = app->getHeight();
  if (sourceWidth <= 0 || sourceHeight <= 0) return;
  // The area in 64 bits: a 32-bit product of a very large window wraps and
  // would let it through unreduced.
  const float area = static_cast<float>(static_cast<uint64_t>(sourceWidth) * static_cast<uint64_t>(sourceHeight));
  constexpr float limit = 9437184.0f;  // 4096 x 2304
  if (area <= limit) return;
  QOR_LOG() << "Current window resolution is too high, resizing";
  const float factor = limit / area;
  setResolution(static_cast<uint32_t>(static_cast<float>(sourceWidth) * factor),
                static_cast<uint32_t>(static_cast<float>(sourceHeight) * factor));
}

// H.265

cEncodingVideoH265Cfg::cEncodingVideoH265Cfg() {
  codecName = "h265";
  maxWidth = boundedMaxWidth;
  maxHeight = boundedMaxHeight;
}

bool cEncodingVideoH265Cfg::setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) {
  if (isIgnoreMaxResolutionSet() && !checkMaxResolution(newMaxWidth, newMaxHeight)) return false;
  return boundMaxResolution(maxWidth, maxHeight, newMaxWidth, newMaxHeight);
}

int32_t cEncodingVideoH265Cfg::chooseEncoder() {
  const bool automatic = preferredEncoder == 0 && (processingUnit == 0 || processingUnit == 2);
  if (isElementFactoryRegistered(nvidiaH265Factory) && (preferredEncoder == EncoderNvidia || automatic)) {
    return EncoderNvidia;
  }
  if (isElementFactoryRegistered(quickSyncH265Factory) && (preferredEncoder == EncoderQuickSync || automatic)) {
    return EncoderQuickSync;
  }
  if (isElementFactoryRegistered(mediaFoundationH265Factory)) return EncoderMediaFoundation;
  return EncoderNone;
}

std::string cEncodingVideoH265Cfg::getEncoderElement() {
  const std::string gop = std::to_string(getGopSize());
  const std::string rate = std::to_string(bitrate);
  std::string text;
  switch (chooseEncoder()) {
    case EncoderMediaFoundation:
      text = "mfh265enc rc-mode=cbr gop-size=" + gop + " bitrate=" + rate + " low-latency=true";
      encoderVendor = "mediafoundation";
      encoderElementName = mediaFoundationH265Factory;
      dimensionAlignment = 2;
      rawFormat = pixelFormat == "420-10" ? 3 : 2;
      break;
    case EncoderNvidia:
      text = std::string(nvidiaH265Factory) + " rate-control=cbr gop-size=" + gop + " strict-gop=true bitrate=" + rate +
             " zero-reorder-delay=true";
      encoderVendor = "nvidia";
      encoderElementName = nvidiaH265Factory;
      dimensionAlignment = 1;
      rawFormat = pixelFormat == "444" ? 4 : pixelFormat == "420-10" ? 3 : pixelFormat == "444-10" ? 5 : 2;
      break;
    case EncoderQuickSync:
      text = "qsvh265enc rate-control=cbr gop-size=" + gop + " bitrate=" + rate + " low-latency=true";
      encoderVendor = "quicksync";
      encoderElementName = quickSyncH265Factory;
      dimensionAlignment = 1;
      rawFormat = pixelFormat == "420-10" ? 3 : 2;
      break;
    default:
      QOR_LOG() << "Unexpected error during the creation of H.265 video encoder";
      return "";
  }
  return text + " name=video-encoding-element ! h265parse config-interval=-1";
}

std::vector<std::string> cEncodingVideoH265Cfg::getSupportedPixelFormats() {
  switch (chooseEncoder()) {
    case EncoderMediaFoundation:
    case EncoderQuickSync: return {"420", "420-10"};
    case EncoderNvidia: return {"420", "420-10", "444", "444-10"};
    default: return {};
  }
}

bool cEncodingVideoH265Cfg::isAvailable() { return isH265EncoderAvailable(0); }

bool cEncodingVideoH265Cfg::isH265EncoderAvailable(int32_t kind) {
  switch (kind) {
    case 0:
      return isElementFactoryRegistered(mediaFoundationH265Factory) ||
             isElementFactoryRegistered(quickSyncH265Factory) || isElementFactoryRegistered(nvidiaH265Factory);
    case EncoderMediaFoundation: return isElementFactoryRegistered(mediaFoundationH265Factory);
    case EncoderNvidia: return isElementFactoryRegistered(nvidiaH265Factory);
    case EncoderQuickSync: return isElementFactoryRegistered(quickSyncH265Factory);
    default: return false;
  }
}

// JPEG

cEncodingVideoJpegCfg::cEncodingVideoJpegCfg() : cEncodingVideoImageCfg("JPEG") {
  codecName = "jpeg";
  encodingQueueEnabled = false;
  // The encoder ends the stream after its first picture, but at the end of
  // the stream videorate pushes the frame it holds once more, and jpegenc
  // encodes that one too: the file would hold two pictures. Without
  // duplicates videorate holds nothing back.
  dropOnly = true;
}

std::string cEncodingVideoJpegCfg::getEncoderElement() {
  return "video/x-raw, format=I420, pixel-aspect-ratio=1/1 ! jpegenc snapshot=true quality=50 "
         "name=video-encoding-element";
}

}  // namespace korr::qor
