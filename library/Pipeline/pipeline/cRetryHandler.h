#pragma once

namespace korr::qor {

class cPipeline;

// A policy object that decides whether a source or streaming error is fatal.
class cRetryHandler {
 public:
  virtual ~cRetryHandler() = default;
  // True: the error was dealt with and the pipeline goes on.
  virtual bool shouldRetry(cPipeline& pipeline) = 0;
};

// Every error is fatal: stops the pipeline's element and answers false.
class cRetryHandlerNever : public cRetryHandler {
 public:
  bool shouldRetry(cPipeline& pipeline) override;
};

}  // namespace korr::qor
