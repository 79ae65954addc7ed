#pragma once
// Ending the process on purpose from anywhere (a fatal log line, a failed
// critical task, the exit line): work registered here runs first, however
// the end comes about.

#include <functional>

namespace mirro::recovery {

// Runs on Exit, once, in the order of registration.
void AtExit(std::function<void()> fn);

// Runs the registered work, flushes every stream and ends the process with
// code, without static destructors that other tasks may still be using.
// Calls from several threads end the process once.
[[noreturn]] void Exit(int code);

}  // namespace mirro::recovery
