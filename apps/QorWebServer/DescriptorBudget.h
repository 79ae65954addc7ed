#pragma once

// The descriptors a pipeline start of the web API may count on: this host
// caps what one process may hold open (RLIMIT_NOFILE), and the start route
// asks here before it builds anything.

namespace korr::qor {

// What a pipeline takes in descriptors as it builds and plays (its bus, the
// buffer pools of its elements, an output's sockets), with room to spare.
inline constexpr long kDescriptorsPerStart = 64;

// Whether the process may still open as many descriptors as a start takes.
// The framework makes a bus or a buffer pool without one when none is left,
// and that pipeline then runs on as if nothing were amiss while every wait
// on it returns at once; so a start is refused before its pipeline is made.
// True when the ceiling is unlimited or cannot be read.
bool descriptorsForAStart();

}  // namespace korr::qor
