#pragma once

#include <string>

namespace korr::qor {

// Paths the engine opens from its own threads must name regular files
// (links followed): opening a FIFO waits for its other end, reading a
// device may never end, and a start that did either would hold every
// request behind it.

// The path names an existing regular file.
bool isRegularFile(const std::string& path);
// The path names a regular file or nothing yet (an output that makes it).
bool isRegularFileOrAbsent(const std::string& path);

}  // namespace korr::qor
