#include "QorNdiRuntime.h"

#include <atomic>

namespace {
std::atomic<int> users{0};
}  // namespace

extern "C" bool NDIlib_initialize(void) {
  users.fetch_add(1);
  return true;
}

extern "C" void NDIlib_destroy(void) {
  // A destroy without a matching initialise must not drive the count below
  // zero: the entry calls destroy at exit whatever initialise answered.
  int current = users.load();
  while (current > 0 && !users.compare_exchange_weak(current, current - 1)) {
  }
}

namespace korr::qor::platform {
int ndiRuntimeUsers() { return users.load(); }
}  // namespace korr::qor::platform
