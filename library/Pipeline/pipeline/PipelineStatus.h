#pragma once

#include <cstdint>

namespace korr::qor {

// Where a pipeline is in its life, as its bus thread last saw it.
enum class PipelineStatus : int32_t { NotStarted = 0, Running = 1, Error = 2 };

// How the output is doing, as the last per-second tick judged it.
enum class StreamingStatus : int32_t { NotStarted = 0, Good = 1, Bad = 2, Error = 3 };

}  // namespace korr::qor
