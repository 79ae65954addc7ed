/*
 * Keeps the path, repository and action set consistent under one mutex. Both public initializers
 * go through Install, which copies its inputs under the lock, builds without it, and takes it
 * again to swap the results in. Readers get copies made under the same lock.
 */
#include "internal/app/application.hpp"

#include "internal/decorator/decorator.hpp"
#include "internal/recovery/recovery.hpp"

namespace mirro::app {
Application::Application(log::LoggerPtr logger, repository::Platform platform)
    : logger_(std::move(logger)), platform_(std::move(platform)) {}

Application::Application(const Application& other) {
  // Only the source needs locking; nobody else can see the new object yet, and it has a mutex of
  // its own.
  std::lock_guard lock(other.mu_);
  actions_ = other.actions_;
  logger_ = other.logger_;
  pptFilepath_ = other.pptFilepath_;
  repo_ = other.repo_;
  platform_ = other.platform_;
}

Application& Application::operator=(const Application& other) {
  if (this == &other) return *this;
  // Copying first means the source's lock is released before this one is taken. Holding both could
  // deadlock when a = b and b = a run at once.
  Application copy(other);
  std::lock_guard lock(mu_);
  actions_ = std::move(copy.actions_);
  logger_ = std::move(copy.logger_);
  pptFilepath_ = std::move(copy.pptFilepath_);
  repo_ = std::move(copy.repo_);
  platform_ = std::move(copy.platform_);
  return *this;
}

std::shared_ptr<actions::PPTControllerService> Application::InitActions(const std::string& filePath) {
  return Install(&filePath, false);
}

std::shared_ptr<actions::PPTControllerService> Application::InitActionsIfNotInitialized() {
  return Install(nullptr, true);
}

std::shared_ptr<actions::PPTControllerService> Application::Install(const std::string* filePath, bool onlyIfNotReady) {
  log::LoggerPtr logger;
  repository::Platform platform;
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (onlyIfNotReady && ReadyLocked()) return actions_;
    // A record without a logger still gets one to build with, so the calls below never meet null.
    logger = logger_ ? logger_ : log::Discard();
    platform = platform_;
    path = filePath ? *filePath : pptFilepath_;
  }
  auto base = std::make_shared<repository::Repository>(path, logger->With({"layer", "repository_windows"}), platform);
  // Recovery sits beneath the handlers, so a throwing repository reaches the logging wrapper as an
  // ordinary error.
  auto repo = std::make_shared<recovery::RepositoryDecorator>(base, logger);
  auto set = std::make_shared<actions::PPTControllerService>();
  set->ToggleSlideShow = decorator::WithLogging(actions::NewToggleSlideShowHandler(repo), logger);
  set->GetInfo = decorator::WithLogging(actions::NewGetInfoHandler(repo), logger);
  set->HealthCheck = decorator::WithLogging(actions::NewHealthCheckHandler(repo, path), logger);
  set->PreviousSlide = decorator::WithLogging(actions::NewPreviousSlideHandler(repo), logger);
  set->NextSlide = decorator::WithLogging(actions::NewNextSlideHandler(repo), logger);
  {
    std::lock_guard lock(mu_);
    // Another caller's swap (an open, say) came first: its set stands, and
    // the one built here goes unused.
    if (onlyIfNotReady && ReadyLocked()) return actions_;
    pptFilepath_ = path;
    repo_ = std::move(repo);
    actions_ = set;
  }
  logger->Trace("application initialized actions", {"filePath", path});
  // Returns the local set, since actions_ may already have been replaced by another swap.
  return set;
}

bool Application::ReadyLocked() const {
  return repo_ && actions_ && actions_->ToggleSlideShow && actions_->GetInfo && actions_->HealthCheck &&
         actions_->PreviousSlide && actions_->NextSlide;
}

bool Application::IsInitialized() const {
  std::lock_guard lock(mu_);
  return ReadyLocked();
}

std::string Application::GetCurrentFilePath() const {
  std::lock_guard lock(mu_);
  return pptFilepath_;
}
// The returned pointer keeps the set alive across later swaps. Separate calls to Actions and Repo
// may straddle a swap and give halves of different sets.
std::shared_ptr<actions::PPTControllerService> Application::Actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}
std::shared_ptr<repository::PPTRepository> Application::Repo() const {
  std::lock_guard lock(mu_);
  return repo_;
}
log::LoggerPtr Application::Logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

}  // namespace mirro::app
