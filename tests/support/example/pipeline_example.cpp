// Runs one launch description on the engine's pipeline class for a number of
// seconds and reports how it ended: the smallest driver of the library.
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "QorLog.h"
#include "QorStatus.h"
#include "TestLaunchPipeline.h"

int main(int argc, char** argv) {
  // Runs before the argument check because gst_init removes GStreamer's own options from argv,
  // leaving the description and the seconds.
  gst_init(&argc, &argv);
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " DESCRIPTION [SECONDS]\n";
    return 2;
  }
  // Text that is no number gives 0, and the wait loop below then ends at once.
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Being set is enough, whatever the value. The sink goes in before the pipeline is constructed
  // so that it also gets lines logged from then on.
  if (std::getenv("QOR_EXAMPLE_LOG")) korr::qor::setLogSink([](std::string_view line) { std::cerr << line << "\n"; });

  qortest::TestLaunchPipeline pipeline(argv[1]);
  pipeline.onTick = [&pipeline, n = 0]() mutable { std::cout << "tick " << ++n << " status " << pipeline.getStatusText() << std::endl; };
  if (!pipeline.buildPipeline()) {
    std::cout << korr::qor::getStatusMessage(pipeline.errorCode) << std::endl;
    return pipeline.errorCode;
  }
  if (int32_t started = pipeline.startPipeline(false); started != 0) return started;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Ends on whichever comes first, the pipeline's own end or the deadline; stopPipeline follows in
  // both cases.
  while (pipeline.isRunning() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pipeline.stopPipeline();
  std::cout << "ended: " << korr::qor::getStatusMessage(pipeline.errorCode) << std::endl;
  return pipeline.errorCode;
}
