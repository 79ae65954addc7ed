/*
 * Gives up on an error: setNull() stops the element and clears the running flag.
 */
#include "pipeline/cRetryHandler.h"

#include "pipeline/cPipeline.h"

namespace korr::qor {

bool cRetryHandlerNever::shouldRetry(cPipeline& pipeline) {
  pipeline.setNull();
  return false;
}

}  // namespace korr::qor
