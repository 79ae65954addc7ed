// Prints the launch description the engine builds for a command line, so
// that the benchmark can hand gst-launch-1.0 exactly the same pipeline.
#include <gst/gst.h>

#include <clocale>
#include <cstdio>

#include "QorPipelineBuilder.h"
#include "QorStaticPlugins.h"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  gst_init(&argc, &argv);
  korr::qor::qorapp::registerStaticPlugins();
  korr::qor::cAppArguments arguments;
  if (int parsed = arguments.parse(argc, argv, false); parsed != 0) return parsed;
  korr::qor::BuiltPipeline built = korr::qor::buildPipelineFromArguments(arguments);
  if (!built.pipeline) return built.status;
  std::printf("%s\n", built.pipeline->getLaunchDescription().c_str());
  return built.status;
}
