#include "QorPipelinesManager.h"

#include "core/QorLog.h"

namespace korr::qor {

std::shared_ptr<QorAppPipeline> QorPipelinesManager::findPipeline(std::string id) {
  std::lock_guard lock(mapMutex);
  auto found = pipelines.find(id);
  return found == pipelines.end() ? nullptr : found->second;
}

void QorPipelinesManager::stopAll() {
  QOR_LOG() << "Stopping every QorPipelines ...";
  {
    std::lock_guard operation(opMutex);
    // Every change of the map happens under opMutex, which is held: the walk
    // needs no mapMutex.
    for (auto& [id, pipeline] : pipelines) pipeline->stop();
  }
  QOR_LOG() << "All QorPipelines were stopped successfully.";
}

}  // namespace korr::qor
