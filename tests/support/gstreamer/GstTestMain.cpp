// One GStreamer initialisation per test binary, before any test runs.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "qortest/TestElements.h"

#if defined(__SANITIZE_ADDRESS__)
// GStreamer keeps its registry and type system until exit, which leak
// checking would report on every run, test listing at build time included.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  qortest::registerTestElements();
  return RUN_ALL_TESTS();
}
