#pragma once
// Path checks shared by the command line and the HTTP API, and the pre-run
// that builds the actions for a command's presentation path.

#include <string>
#include <string_view>
#include <utility>

#include "internal/command/tree/tree.hpp"
#include "internal/errors/error.hpp"

namespace mirro::command {

inline constexpr const char* kPlaceholderPath = "placeholder/filepath/mypowerpoint.ppt";

Error ValidatePPTFilePath(const tree::Args& args);
std::pair<std::string, Error> SanitizeFilePath(std::string_view path);
// Lexical cleaning with '/' as separator: repeated separators, "." and ".."
// resolved.
std::string CleanPath(std::string_view path);

void UpdateContextWithFilePath(tree::Command& cmd, const std::string& path);
Error UpdateContextWithFileInfoFromArgs(tree::Command& cmd, const tree::Args& args);

}  // namespace mirro::command
