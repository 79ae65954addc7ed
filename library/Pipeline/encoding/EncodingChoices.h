#pragma once

#include <cstdint>

namespace korr::qor {

// Where the video encoder should run. The arguments decode it from text and
// the encoding configurations choose by it.
enum class ProcessingUnit : int32_t { Auto = 0, Cpu = 1, Gpu = 2 };

// The encoder asked for and, from chooseEncoder(), the one chosen. None is
// what a choice answers when nothing fits; it shares Auto's number because a
// choice never answers Auto.
enum class H264Encoder : int32_t { Auto = 0, OpenH264 = 1, Nvidia = 2, None = Auto };
enum class H265Encoder : int32_t { Auto = 0, MediaFoundation = 1, Nvidia = 2, QuickSync = 3, None = Auto };

// The raw format written into the video caps ahead of an encoder that needs
// one (None writes no format).
enum class RawFormat : int32_t { None = 0, I420 = 1, NV12 = 2, P010_10LE = 3, Y444 = 4, Y444_16LE = 5, RGBA = 6 };

}  // namespace korr::qor
