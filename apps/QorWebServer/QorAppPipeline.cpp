#include "QorAppPipeline.h"

#include <stdexcept>

#include "QorPipelineBuilder.h"
#include "QorStatus.h"
#include "core/QorLog.h"

namespace korr::qor {

QorAppPipeline::QorAppPipeline(std::string id, std::string arguments)
    : arguments(std::move(arguments)), id(std::move(id)) {
  if (appArguments.parseArgumentString(this->arguments, false) != status::Success)
    throw std::invalid_argument("Invalid pipeline arguments");
  // The builder's own invalid-argument errors (a source id that is no number)
  // pass through to the caller with their text.
  BuiltPipeline built = buildPipelineFromArguments(appArguments);
  if (built.status != status::Success || !built.pipeline) throw std::invalid_argument("Fail to build the pipeline");
  pipeline = std::move(built.pipeline);
  pipeline->setName(this->id);
  pipeline->setMetricsEnabled(true);
  pipeline->setPrintStats(false);
  pipeline->setJsonStats(true);
}

QorAppPipeline::~QorAppPipeline() {
  if (!pipeline) return;
  QOR_LOG() << "Deleting pipeline [" << id << "]";
  pipeline->stopPipeline();
  pipeline.reset();
}

int32_t QorAppPipeline::start() { return pipeline->startPipeline(true); }

bool QorAppPipeline::stop() { return pipeline->stopPipeline(); }

}  // namespace korr::qor
