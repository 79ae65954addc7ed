#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cAppArguments.h"
#include "pipeline/cCaptureAndStreamingPipeline.h"

namespace korr::qor {

// One pipeline as the web API holds it: built from the client's argument
// string exactly as the command line builds its own, named after the id.
// It exists only fully built; the constructor throws std::invalid_argument
// ("Invalid pipeline arguments", "Fail to build the pipeline") otherwise.
class QorAppPipeline {
 public:
  QorAppPipeline(std::string id, std::string arguments);
  QorAppPipeline(const QorAppPipeline&) = delete;
  QorAppPipeline& operator=(const QorAppPipeline&) = delete;
  virtual ~QorAppPipeline();

  // Synchronous: playing or refused when it returns; 0 on success.
  int32_t start();
  bool stop();

  // Read by the route handlers.
  std::string arguments;
  std::shared_ptr<cCaptureAndStreamingPipeline> pipeline;
  std::string id;
  cAppArguments appArguments;
  std::vector<std::string> metrics;
};

}  // namespace korr::qor
