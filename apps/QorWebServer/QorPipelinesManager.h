#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QorAppPipeline.h"

namespace korr::qor {

// The web API's pipelines by id. Lock order: opMutex before mapMutex, never
// the other way. opMutex serialises whole operations (start, stop, delete,
// one status, metrics, stop all) and is held across a pipeline's build and
// synchronous start; mapMutex guards only short work on the map, so the
// status of all pipelines can be read while a start is under way.
class QorPipelinesManager {
 public:
  QorPipelinesManager() = default;
  QorPipelinesManager(const QorPipelinesManager&) = delete;
  QorPipelinesManager& operator=(const QorPipelinesManager&) = delete;
  virtual ~QorPipelinesManager() = default;

  // Empty when the id is not in the map.
  std::shared_ptr<QorAppPipeline> findPipeline(std::string id);
  // For an id taken from a request target: the pipeline that holds the id
  // as it stands, else the one that holds its percent-decoded form (HTTP
  // clients encode a blank or UTF-8 in a path); `id` becomes the id found.
  // An id whose "%" starts no escape has no decoded form.
  std::shared_ptr<QorAppPipeline> findPipelineNamedByTarget(std::string& id);
  // Stops every pipeline; the entries stay.
  void stopAll();

 protected:
  std::map<std::string, std::shared_ptr<QorAppPipeline>> pipelines;
  std::mutex mapMutex;
  std::mutex opMutex;
};

}  // namespace korr::qor
