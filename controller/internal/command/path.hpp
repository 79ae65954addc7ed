#pragma once
// Path checks shared by the command line and the HTTP API, and the pre-run
// that builds the actions for a command's presentation path.

#include <string>
#include <string_view>
#include <utility>

#include "internal/command/tree/tree.hpp"
#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"

namespace mirro::command {

inline constexpr const char* kPlaceholderPath = "placeholder/filepath/mypowerpoint.ppt";

Error ValidatePPTFilePath(const tree::Args& args);
Result<std::string> SanitizeFilePath(std::string_view path);
// Lexical cleaning with '/' as separator: repeated separators, "." and ".."
// resolved.
std::string CleanPath(std::string_view path);

// Builds a repository and actions for path on a copy of the command
// context's Application and stores the copy back.
void UpdateContextWithFilePath(tree::Command& cmd, const std::string& path);
// The pre-run of the presentation and health commands: the sanitised path
// of the one argument, else the placeholder. A path that cannot be
// sanitised is reported and leaves the context as it was.
Error UpdateContextWithFileInfoFromArgs(tree::Command& cmd, const tree::Args& args);

}  // namespace mirro::command
