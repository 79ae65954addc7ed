#pragma once
// The record both front ends share: the current presentation path with its
// repository and action set, and the process logger.

#include <memory>
#include <mutex>
#include <string>

#include "internal/app/actions/actions.hpp"
#include "internal/log/logger.hpp"
#include "internal/repository/repository.hpp"

namespace mirro::app {

class Application {
 public:
  Application() = default;
  Application(log::LoggerPtr logger, repository::Platform platform);
  // Copies share the action set and repository of the source.
  Application(const Application& other);
  Application& operator=(const Application& other);

  // Builds a fresh repository and action set for filePath and swaps them in
  // together; users of the previous set keep it alive until they finish.
  // Gives the set it swapped in: a caller that goes on to use it works on
  // its own file even when another swap follows at once.
  std::shared_ptr<actions::PPTControllerService> InitActions(const std::string& filePath);
  // InitActions with the current path, unless the record is ready by the
  // time of the swap: whatever another caller swapped in meanwhile stays.
  // Gives the set that is current after it.
  std::shared_ptr<actions::PPTControllerService> InitActionsIfNotInitialized();
  bool IsInitialized() const;
  std::string GetCurrentFilePath() const;
  std::shared_ptr<actions::PPTControllerService> Actions() const;
  std::shared_ptr<repository::PPTRepository> Repo() const;
  log::LoggerPtr Logger() const;

 private:
  // Builds for filePath (none: the current path) outside the lock, so that
  // no reader waits for the building, and swaps in under it: always, or only
  // while the record is not ready.
  std::shared_ptr<actions::PPTControllerService> Install(const std::string* filePath, bool onlyIfNotReady);
  // Under mu_.
  bool ReadyLocked() const;

  mutable std::mutex mu_;
  std::shared_ptr<actions::PPTControllerService> actions_ = std::make_shared<actions::PPTControllerService>();
  log::LoggerPtr logger_;
  std::string pptFilepath_;
  std::shared_ptr<repository::PPTRepository> repo_;
  repository::Platform platform_;
};

}  // namespace mirro::app
