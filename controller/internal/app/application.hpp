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
  void InitActions(const std::string& filePath);
  bool IsInitialized() const;
  std::string GetCurrentFilePath() const;
  std::shared_ptr<actions::PPTControllerService> Actions() const;
  std::shared_ptr<repository::PPTRepository> Repo() const;
  log::LoggerPtr Logger() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<actions::PPTControllerService> actions_ = std::make_shared<actions::PPTControllerService>();
  log::LoggerPtr logger_;
  std::string pptFilepath_;
  std::shared_ptr<repository::PPTRepository> repo_;
  repository::Platform platform_;
};

}  // namespace mirro::app
