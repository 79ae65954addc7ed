#pragma once
// The root of the command tree and the program's exit conventions.

#include <memory>
#include <string>
#include <string_view>

#include "internal/command/tree/tree.hpp"
#include "internal/repository/repository.hpp"

namespace mirro::cli {

extern const char* const Version;

// The root's version text: a banner of the program name and the version.
std::string buildVersionText();

// Builds the whole tree; repositories made by its commands use platform.
std::unique_ptr<command::tree::Command> registerCommands(repository::Platform platform);

// text in red when standard output is a terminal and colour is not switched off.
std::string Red(std::string_view text);

// Runs the program; returns its exit code.
int Run(int argc, char** argv, repository::Platform platform);

}  // namespace mirro::cli
