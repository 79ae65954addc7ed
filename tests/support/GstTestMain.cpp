// One GStreamer initialisation per test binary, before any test runs.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "TestElements.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  qortest::registerTestElements();
  return RUN_ALL_TESTS();
}
