#pragma once
// Turning unexpected failures (exceptions) into logged errors: around every
// repository operation, and around background tasks.

#include <functional>
#include <memory>
#include <string>

#include "internal/log/logger.hpp"
#include "internal/repository/repository.hpp"

namespace mirro::recovery {

class RepositoryDecorator final : public repository::PPTRepository {
 public:
  RepositoryDecorator(std::shared_ptr<repository::PPTRepository> base, const log::LoggerPtr& logger);

  Error CloseSlideShow() override;
  repository::ViewResult GetMetadata() override;
  repository::ViewResult GoToNextSlideWithMetadata() override;
  repository::ViewResult GoToPreviousSlideWithMetadata() override;
  Result<bool> IsPptInstalled() override;
  Error OpenSlideShow() override;

 private:
  template <class F>
  auto Guard(const char* operation, F&& call) -> decltype(call());

  std::shared_ptr<repository::PPTRepository> base_;
  log::LoggerPtr logger_;
  std::string name_;
};

// Runs fn on a background task. An exception is logged with the stack; a
// critical task then ends the process with exit code 1.
void SafeStart(const log::LoggerPtr& logger, std::string name, bool critical, std::function<void()> fn);

// Stack of the calling thread, one frame per line.
std::string CurrentStack();

// Text of the exception being handled.
std::string CurrentExceptionText();

}  // namespace mirro::recovery
