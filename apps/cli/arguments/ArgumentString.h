#pragma once

#include <string>
#include <vector>

#include "cAppArguments.h"

namespace korr::qor {

// Splits one line of engine arguments at blanks outside quotes. Quote
// characters stay in the tokens; a line end always ends a token; there are no
// escapes. Empty tokens are never produced.
std::vector<std::string> splitArgumentString(const std::string& text);

// Name of the file whose first line is read ahead of the command line.
inline constexpr const char* kDefaultConfigurationFile = "default_config.txt";
// A longer first line is ignored (with a log line) rather than read on.
inline constexpr size_t kDefaultConfigurationMaxLine = 64 * 1024;

// Parses the first line of the default configuration file (in the working
// folder unless another path is given; only a regular file, a leading UTF-8
// byte-order mark skipped) into arguments with the checks skipped, so its
// options are overridden by a later command-line parse and its non-option
// arguments (a URL) are dropped. A missing file, an empty
// first line and any failure are ignored; true when a line was parsed
// successfully.
bool applyDefaultConfiguration(cAppArguments& arguments, const std::string& path = kDefaultConfigurationFile);

}  // namespace korr::qor
