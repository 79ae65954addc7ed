/*
 * Writes the GStreamer launch text for video encoding branches: H.264, H.265 and JPEG. The base
 * getDescription() drives the work: it asks the codec class for its encoder text, then writes the
 * scalers, rate limiter, caps, identity and queue around it. For H.264 and H.265 that first call
 * also picks an encoder from those registered, and may set the raw format and size alignment that
 * the caps use. Setters only store values, refusing or bounding those out of range, so they must
 * run before the description is written.
 */
#include "encoding/cEncodingVideoCfg.h"

#include <cstdlib>

#include "capture/cCaptureAppSources.h"
#include "core/PixelFormat.h"
#include "core/QorLog.h"
#include "core/cQueue.h"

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
  queueName = names::videoEncodingQueueOut;
  // The element handles get the same names that getDescription() writes into the text.
  queueElement.setName(queueName);
  identityElement.setName(names::videoEncodingIdentityOut);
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
  // The bounding scaler is written only while no fixed width is set; a fixed size goes into the
  // caps instead. An H.264 configuration left at its defaults gets max-width=3840 and
  // max-height=2160.
  if (allowRescale && (maxWidth > 0 || maxHeight > 0) && width == 0) {
    text += "qorvideoscale n-threads=4 max-width=" + std::to_string(aligned(maxWidth)) +
            " max-height=" + std::to_string(aligned(maxHeight)) + " ! ";
  }
  // With add-borders, a fixed size of another shape is filled with bars instead of stretching the
  // picture.
  text += "videoscale n-threads=4 add-borders=true";
  // A queue starts a new streaming thread, so scaling runs apart from what follows, with one
  // buffer at most waiting between them.
  text += " ! queue max-size-buffers=1";
  if (videorateEnabled) {
    text += std::string(" ! queue ! videorate drop-only=") + (dropOnly ? "1" : "0") + " name=" + rateElement.getName();
  }
  const std::string caps = getCaps();
  // Still images return empty caps because their encoder text carries its own; a separator with
  // nothing after it would fail the parse.
  if (!caps.empty()) text += " ! " + caps;
  text += " ! " + encoder + " ! identity name=" + names::videoEncodingIdentityOut;
  if (encodingQueueEnabled) text += writeBranchQueue(queueName, queueBuffers, queueLeaky);
  return text;
}

std::string cEncodingVideoCfg::getCaps() {
  std::string caps = "video/x-raw,pixel-aspect-ratio=1/1";
  // Width alone decides whether a size is written. The mask rounds down: with an alignment of 2,
  // 1281x721 becomes 1280x720, and with 1 the size stays as given.
  if (width > 0) caps += ",width=" + std::to_string(aligned(width)) + ",height=" + std::to_string(aligned(height));
  if (framerateNum > 0) caps += ",framerate=" + std::to_string(framerateNum) + "/" + std::to_string(framerateDen);
  // The format is the one getEncoderElement() stored, so that call has to come first. None leaves
  // the format to negotiation.
  switch (rawFormat) {
    case RawFormat::I420: caps += ",format=I420"; break;
    case RawFormat::NV12: caps += ",format=NV12"; break;
    case RawFormat::P010_10LE: caps += ",format=P010_10LE"; break;
    case RawFormat::Y444: caps += ",format=Y444"; break;
    case RawFormat::Y444_16LE: caps += ",format=Y444_16LE"; break;
    case RawFormat::RGBA: caps += ",format=RGBA"; break;
    default: break;
  }
  return caps;
}

bool cEncodingVideoCfg::setResolution(uint32_t newWidth, uint32_t newHeight) {
  // A width of 0 removes the fixed size, after which the maximum applies again if rescaling is
  // allowed.
  width = newWidth;
  height = newHeight;
  return true;
}

bool cEncodingVideoCfg::checkMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) const {
  if (newMaxWidth <= maxScalerSize && newMaxHeight <= maxScalerSize) return true;
  QOR_LOG() << "Invalid maximum resolution [" << newMaxWidth << "x" << newMaxHeight << "]: each side must be at most "
            << maxScalerSize;
  return false;
}

bool cEncodingVideoCfg::setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) {
  // Both sides are checked before either is stored, so a refusal keeps the old pair.
  if (!checkMaxResolution(newMaxWidth, newMaxHeight)) return false;
  maxWidth = newMaxWidth;
  maxHeight = newMaxHeight;
  return true;
}

bool cEncodingVideoCfg::setFramerate(uint32_t numerator, uint32_t denominator) {
  // A zero on either side clears both. The caps then carry no framerate, getFramerate() answers
  // 0.0 and getGopSize() falls back to 30.
  if (numerator == 0 || denominator == 0) numerator = denominator = 0;
  framerateNum = numerator;
  framerateDen = denominator;
  return true;
}

bool cEncodingVideoCfg::setBitrate(uint32_t kbps) {
  // 4294967 kbps is 4294967000 bits per second and fits 32 unsigned bits; one kilobit more would
  // not. Zero passes here, but the H.264 override refuses it.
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
  // The accepted list is virtual. For H.265 it follows the encoder chosen at this moment, so the
  // preferred encoder and processing unit belong before this call. A refused format leaves the old
  // one.
  if (!isAcceptedPixelFormat(format, getSupportedPixelFormats())) return false;
  pixelFormat = format;
  return true;
}

uint64_t cEncodingVideoCfg::getGopSize() const {
  if (framerateNum == 0 || framerateDen == 0) return 30;
  // Adding 0.5 before the cast rounds to the nearest frame: 30000/1001 gives 30, and 15/2 gives 8.
  return static_cast<uint64_t>(static_cast<double>(framerateNum) / static_cast<double>(framerateDen) + 0.5);
}

// H.264

cEncodingVideoH264Cfg::cEncodingVideoH264Cfg() {
  codecName = "h264";
  // Starting at the bound means the bounding scaler is written even if setMaxResolution() is never
  // called.
  maxWidth = boundedMaxWidth;
  maxHeight = boundedMaxHeight;
}

bool cEncodingVideoH264Cfg::setBitrate(uint32_t kbps) {
  if (kbps == 0) {
    QOR_LOG() << "Invalid video bitrate [0] kbps: the H.264 encoder needs a bitrate";
    return false;
  }
  return cEncodingVideoCfg::setBitrate(kbps);
}

bool cEncodingVideoH264Cfg::setSlices(int32_t count) {
  // Zero is accepted and means automatic slicing. Only the OpenH264 text reads this value.
  if (count < 0) {
    QOR_LOG() << "Invalid number of slices [" << count << "] for the H.264 encoder";
    return false;
  }
  slices = count;
  return true;
}

bool cEncodingVideoH264Cfg::setThreads(int32_t count) {
  // Zero is accepted and is written as 4 threads in the OpenH264 text.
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
  // With the testing variable present the values are stored as they come, so 0 for both sides
  // removes the bounding scaler.
  if (isIgnoreMaxResolutionSet()) {
    maxWidth = newMaxWidth;
    maxHeight = newMaxHeight;
    return true;
  }
  // Each side is bounded by itself: 5000x1080 becomes 3840x1080, and 0x720 becomes 3840x720.
  maxWidth = newMaxWidth >= 1 && newMaxWidth <= boundedMaxWidth ? newMaxWidth : boundedMaxWidth;
  maxHeight = newMaxHeight >= 1 && newMaxHeight <= boundedMaxHeight ? newMaxHeight : boundedMaxHeight;
  return true;
}

}  // namespace

bool cEncodingVideoH264Cfg::setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) {
  // The scaler's own limit matters only with the testing variable present; otherwise the bound of
  // 3840 x 2160 already keeps the sides below it.
  if (isIgnoreMaxResolutionSet() && !checkMaxResolution(newMaxWidth, newMaxHeight)) return false;
  return boundMaxResolution(maxWidth, maxHeight, newMaxWidth, newMaxHeight);
}

// An explicit encoder preference outweighs the processing unit, and a missing NVIDIA encoder falls
// back to OpenH264. Only the NVIDIA factory is looked up; OpenH264 is answered without asking the
// registry. The lookup is repeated on each call, so two calls can differ if the registry changes.
H264Encoder cEncodingVideoH264Cfg::chooseEncoder() {
  const bool nvidia = isElementFactoryRegistered(nvidiaH264Factory);
  const char* const fallback =
      "Preferred H.264 encoder is [nvidia], but [nvidia] h.264 encoder is not available on this system; fallback to "
      "[openh264].";
  switch (processingUnit) {
    case ProcessingUnit::Auto:
      if (preferredEncoder == H264Encoder::Auto || preferredEncoder == H264Encoder::Nvidia) {
        return nvidia ? H264Encoder::Nvidia : H264Encoder::OpenH264;
      }
      return H264Encoder::OpenH264;
    case ProcessingUnit::Cpu:
      // On the CPU unit, only an explicit request for NVIDIA leads away from OpenH264.
      if (preferredEncoder != H264Encoder::Nvidia) return H264Encoder::OpenH264;
      if (nvidia) {
        QOR_LOG() << "Preferred H.264 video encoder is [nvidia]; Ignoring the preferred processing unit [CPU].";
        return H264Encoder::Nvidia;
      }
      QOR_LOG() << fallback;
      return H264Encoder::OpenH264;
    case ProcessingUnit::Gpu:
      if (preferredEncoder == H264Encoder::Nvidia) {
        if (nvidia) return H264Encoder::Nvidia;
        QOR_LOG() << fallback;
        return H264Encoder::OpenH264;
      }
      if (preferredEncoder == H264Encoder::Auto) {
        if (nvidia) return H264Encoder::Nvidia;
        QOR_LOG() << "Preferred processing unit for H.264 encoding is [GPU], but [nvidia] h.264 encoder is not "
                     "available on this system; fallback to [openh264].";
        return H264Encoder::OpenH264;
      }
      QOR_LOG() << "Preferred H.264 video encoder is [openh264]; Ignoring the preferred processing unit [GPU].";
      return H264Encoder::OpenH264;
    // A unit outside the three known values gives None, which getEncoderElement() turns into an
    // empty text.
    default: return H264Encoder::None;
  }
}

std::string cEncodingVideoH264Cfg::getEncoderElement() {
  std::string text;
  // Besides returning text, each case records the vendor and element name, so those getters
  // reflect the last encoder text written.
  switch (chooseEncoder()) {
    case H264Encoder::OpenH264:
      // OpenH264 takes bits per second; the product is formed in 64 bits.
      text = "openh264enc bitrate=" + std::to_string(static_cast<uint64_t>(bitrate) * 1000) +
             " gop-size=" + std::to_string(getGopSize()) +
             " complexity=0 rate-control=bitrate slice-mode=" + (slices > 0 ? "n-slices" : "auto") +
             " multi-thread=" + std::to_string(threads == 0 ? 4 : threads);
      // The count goes with slice-mode=n-slices, so it is left out when slicing is automatic.
      if (slices > 0) text += " num-slices=" + std::to_string(slices);
      encoderVendor = "openh264";
      encoderElementName = "openh264enc";
      break;
    case H264Encoder::Nvidia:
      // This encoder takes kilobits, so the default 5000 is written unchanged, where OpenH264 gets
      // 5000000.
      text = "nvh264enc rc-mode=cbr gop-size=" + std::to_string(getGopSize()) +
             " strict-gop=true bitrate=" + std::to_string(bitrate) + " preset=low-latency-hp zerolatency=true";
      encoderVendor = "nvidia";
      encoderElementName = "nvh264enc";
      rawFormat = RawFormat::I420;
      break;
    default: QOR_LOG() << "Unexpected error during the creation of H.264 video encoder"; return "";
  }
  // The name lands on the encoder because the parser is added after it. An interval of -1 repeats
  // the parameter sets with every IDR frame, so a reader can start at a later key frame.
  return text + " name=" + names::videoEncodingElement + " ! h264parse config-interval=-1";
}

void cEncodingVideoH264Cfg::reduceAppWindowResolution(const std::shared_ptr<cCaptureVideoSrc>& source) {
  auto* app = dynamic_cast<cCaptureVideoAppSrc*>(source.get());
  // The cast gives null for an empty pointer as well as for other source kinds, and both leave the
  // resolution alone.
  if (!app) return;
  const int32_t sourceWidth = app->getWidth();
  const int32_t sourceHeight = app->getHeight();
  // Without a positive size there is no area to compare, so the settings stay as they are.
  if (sourceWidth <= 0 || sourceHeight <= 0) return;
  // The area in 64 bits: a 32-bit product of a very large window wraps and
  // would let it through unreduced.
  const float area = static_cast<float>(static_cast<uint64_t>(sourceWidth) * static_cast<uint64_t>(sourceHeight));
  constexpr float limit = 9437184.0f;  // 4096 x 2304
  // A window of exactly 4096 x 2304 is still within the limit.
  if (area <= limit) return;
  QOR_LOG() << "Current window resolution is too high, resizing";
  const float factor = limit / area;
  // Fixing the size also replaces the bounding scaler, since getDescription() writes that only
  // while width is 0.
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

H265Encoder cEncodingVideoH265Cfg::chooseEncoder() {
  // Automatic choice needs both no preferred encoder and a unit of Auto or GPU. With the CPU unit
  // and no preference, NVIDIA and Quick Sync are passed over.
  const bool automatic = preferredEncoder == H265Encoder::Auto &&
                         (processingUnit == ProcessingUnit::Auto || processingUnit == ProcessingUnit::Gpu);
  if (isElementFactoryRegistered(nvidiaH265Factory) && (preferredEncoder == H265Encoder::Nvidia || automatic)) {
    return H265Encoder::Nvidia;
  }
  // Quick Sync is considered only on request or in automatic choice. A request for NVIDIA that
  // cannot be met therefore skips it and goes on to Media Foundation.
  if (isElementFactoryRegistered(quickSyncH265Factory) && (preferredEncoder == H265Encoder::QuickSync || automatic)) {
    return H265Encoder::QuickSync;
  }
  // Media Foundation is the last resort whatever was preferred, so a request for it needs no test
  // of its own. If it is missing too, None makes the encoder text empty.
  if (isElementFactoryRegistered(mediaFoundationH265Factory)) return H265Encoder::MediaFoundation;
  return H265Encoder::None;
}

std::string cEncodingVideoH265Cfg::getEncoderElement() {
  const std::string gop = std::to_string(getGopSize());
  const std::string rate = std::to_string(bitrate);
  std::string text;
  switch (chooseEncoder()) {
    case H265Encoder::MediaFoundation:
      text = "mfh265enc rc-mode=cbr gop-size=" + gop + " bitrate=" + rate + " low-latency=true";
      encoderVendor = "mediafoundation";
      encoderElementName = mediaFoundationH265Factory;
      // Media Foundation gets even sizes. The scaler limits and caps are written after this call
      // and use the new value.
      dimensionAlignment = 2;
      // An unset format, or one other than "420-10", is encoded as NV12.
      rawFormat = pixelFormat == "420-10" ? RawFormat::P010_10LE : RawFormat::NV12;
      break;
    case H265Encoder::Nvidia:
      text = std::string(nvidiaH265Factory) + " rate-control=cbr gop-size=" + gop + " strict-gop=true bitrate=" + rate +
             " zero-reorder-delay=true";
      encoderVendor = "nvidia";
      encoderElementName = nvidiaH265Factory;
      // Set back to 1 explicitly, because an earlier call on the same object may have chosen Media
      // Foundation and left 2.
      dimensionAlignment = 1;
      // NVIDIA is the one choice here with 4:4:4 input: "444" becomes Y444 and "444-10" becomes
      // Y444_16LE. An unset format becomes NV12.
      rawFormat = pixelFormat == "444"      ? RawFormat::Y444
                  : pixelFormat == "420-10" ? RawFormat::P010_10LE
                  : pixelFormat == "444-10" ? RawFormat::Y444_16LE
                                            : RawFormat::NV12;
      break;
    case H265Encoder::QuickSync:
      text = "qsvh265enc rate-control=cbr gop-size=" + gop + " bitrate=" + rate + " low-latency=true";
      encoderVendor = "quicksync";
      encoderElementName = quickSyncH265Factory;
      dimensionAlignment = 1;
      rawFormat = pixelFormat == "420-10" ? RawFormat::P010_10LE : RawFormat::NV12;
      break;
    default: QOR_LOG() << "Unexpected error during the creation of H.265 video encoder"; return "";
  }
  // As with H.264, the name belongs to the encoder and the parser repeats the parameter sets at
  // key frames.
  return text + " name=" + names::videoEncodingElement + " ! h265parse config-interval=-1";
}

std::vector<std::string> cEncodingVideoH265Cfg::getSupportedPixelFormats() {
  // These lists must agree with the raw formats that getEncoderElement() maps for each encoder; a
  // format listed here but not mapped there would be encoded as NV12.
  switch (chooseEncoder()) {
    case H265Encoder::MediaFoundation:
    case H265Encoder::QuickSync: return {"420", "420-10"};
    case H265Encoder::Nvidia: return {"420", "420-10", "444", "444-10"};
    default: return {};
  }
}

// Asks whether any of the three encoders is registered, without regard to the preference or
// processing unit.
bool cEncodingVideoH265Cfg::isAvailable() { return isH265EncoderAvailable(H265Encoder::Auto); }

bool cEncodingVideoH265Cfg::isH265EncoderAvailable(H265Encoder kind) {
  switch (kind) {
    case H265Encoder::Auto:
      return isElementFactoryRegistered(mediaFoundationH265Factory) ||
             isElementFactoryRegistered(quickSyncH265Factory) || isElementFactoryRegistered(nvidiaH265Factory);
    case H265Encoder::MediaFoundation: return isElementFactoryRegistered(mediaFoundationH265Factory);
    case H265Encoder::Nvidia: return isElementFactoryRegistered(nvidiaH265Factory);
    case H265Encoder::QuickSync: return isElementFactoryRegistered(quickSyncH265Factory);
    default: return false;
  }
}

// JPEG

cEncodingVideoJpegCfg::cEncodingVideoJpegCfg() : cEncodingVideoImageCfg("JPEG") {
  codecName = "jpeg";
  // Without the output queue, the branch ends at its identity element.
  encodingQueueEnabled = false;
  // The encoder ends the stream after its first picture, but at the end of
  // the stream videorate pushes the frame it holds once more, and jpegenc
  // encodes that one too: the file would hold two pictures. Without
  // duplicates videorate holds nothing back.
  dropOnly = true;
}

std::string cEncodingVideoJpegCfg::getEncoderElement() {
  // The I420 caps are part of the encoder text because getCaps() is empty for images. With
  // snapshot=true, jpegenc ends the stream after one picture.
  return std::string("video/x-raw, format=I420, pixel-aspect-ratio=1/1 ! jpegenc snapshot=true quality=50 name=") +
         names::videoEncodingElement;
}

}  // namespace korr::qor
