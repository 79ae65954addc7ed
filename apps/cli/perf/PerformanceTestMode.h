#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "cAppArguments.h"
#include "cPerformanceTestConfiguration.h"

namespace korr::qor::qorapp {

// The command-line elements every test case starts with: the run's own
// elements without the flag that chose this mode.
std::vector<std::string> performanceTestBaseArguments(const std::vector<std::string>& elements);

// Fills the configuration from the run's arguments: the configuration file
// when one is named, otherwise the built-in suite. False, with the reason in
// problem, when a named configuration file cannot be read.
bool setUpPerformanceTestConfiguration(const cAppArguments& arguments, cPerformanceTestConfiguration& configuration,
                                       std::string* problem = nullptr);

// The performance test mode: 0 when the suite ran and every check passed,
// 1 otherwise (why goes to the engine's log, never to the user).
int runPerformanceTestMode(const cAppArguments& arguments, std::ostream& standardOutput = std::cout);

}  // namespace korr::qor::qorapp
