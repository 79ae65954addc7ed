#pragma once

namespace korr::qor {

// Makes "fdkaacenc" available where the registry lacks it: an element of
// that name around the AAC encoder at hand, with the same "bitrate"
// property (bits per second), taking S16LE samples and giving raw AAC with
// its codec data. True when an "fdkaacenc" is registered afterwards; a real
// one is always left in place.
bool registerAacEncoderIfMissing();

}  // namespace korr::qor
