// Compiled into every program that links the test helpers (the test
// programs): each starts without the variables that point the platform's
// stand-ins at their fixtures. A user who tried the engine out as
// the README's stand-in sections show has them exported, and a test would
// then find monitors, devices, windows, NDI senders, a Windows build, an NDI
// runtime folder or a presentation state it knows nothing of, in its own
// process and in every program it runs. A test sets each one it needs
// (qortest::EnvGuard, ProcessOptions::env).
#include <cstdlib>
#include <initializer_list>

namespace {

const bool standinsCleared = [] {
  for (const char* name : {"QOR_STANDIN_MONITORS", "QOR_STANDIN_DEVICES", "QOR_WINDOWS_FIXTURE", "QOR_WINDOWS_BUILD",
                           "QOR_NDI_STANDIN_SCRIPT", "NDI_RUNTIME_DIR_V6", "MIRRO_STANDIN_STATE"})
    unsetenv(name);
  return true;
}();

}  // namespace
