// The framework's own parse-and-play of a launch description, timed: for
// each round, parse it, set it PLAYING, wait until the state is reached,
// print the milliseconds that took, and tear it down again. The engine's
// elements are registered as the engine registers them. One untimed round
// goes first, as the engine has long loaded its plug-ins when it is timed.
#include <gst/gst.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "QorStaticPlugins.h"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  gst_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DESCRIPTION ROUNDS\n", argv[0]);
    return 2;
  }
  korr::qor::qorapp::registerStaticPlugins();
  const int rounds = std::atoi(argv[2]);
  for (int round = -1; round < rounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(argv[1], &error);
    if (!pipeline) {
      std::fprintf(stderr, "parse failed: %s\n", error ? error->message : "?");
      return 1;
    }
    if (error) g_clear_error(&error);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const GstStateChangeReturn reached = gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (reached == GST_STATE_CHANGE_FAILURE) {
      std::fprintf(stderr, "PLAYING not reached\n");
      return 1;
    }
    if (round >= 0) std::printf("%.3f\n", ms);
    std::fflush(stdout);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  return 0;
}
