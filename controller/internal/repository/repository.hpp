#pragma once
// The only component that talks to the presentation application: one
// repository per presentation file, driving the application through its
// late-bound automation interface.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/domain.hpp"
#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"
#include "internal/log/logger.hpp"
#include "internal/sync/shared_mutex.hpp"
#include "mirro/platform/automation.hpp"
#include "mirro/platform/window_system.hpp"

namespace mirro::repository {

// A view, or none, and the reason when the read failed.
using ViewResult = Result<std::optional<domain::SlideShowView>>;

class PPTRepository {
 public:
  virtual ~PPTRepository() = default;
  virtual Error CloseSlideShow() = 0;
  virtual ViewResult GetMetadata() = 0;
  virtual ViewResult GoToNextSlideWithMetadata() = 0;
  virtual ViewResult GoToPreviousSlideWithMetadata() = 0;
  virtual Result<bool> IsPptInstalled() = 0;
  virtual Error OpenSlideShow() = 0;
};

// What a repository needs from the host: the automation runtime, the window
// services and a way to wait (replaceable so tests need not sleep).
struct Platform {
  std::shared_ptr<platform::AutomationRuntime> automation;
  std::shared_ptr<platform::WindowSystem> windows;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr const char* kProgId = "Powerpoint.Application";

class Repository final : public PPTRepository {
 public:
  Repository(std::string pptFilePath, log::LoggerPtr logger, Platform platform);
  ~Repository() override;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  Error CloseSlideShow() override;
  ViewResult GetMetadata() override;
  ViewResult GoToNextSlideWithMetadata() override;
  ViewResult GoToPreviousSlideWithMetadata() override;
  Result<bool> IsPptInstalled() override;
  Error OpenSlideShow() override;
  // Gives the application reference back; the next operation attaches anew.
  void Cleanup();

 private:
  using Ref = platform::ObjectRef;
  // A presentation's running show: its window and that window's view.
  struct RunningShow {
    Ref window;
    Ref view;
  };
  struct PresentationShow {
    Ref presentation;
    RunningShow show;
  };

  void initCOMLibrary();
  Error initCOMObject();
  Error ensureApplication();
  Result<Ref> findThePresentation(platform::AutomationObject& presentations);
  Result<Ref> getThePresentation();
  Result<Ref> getSlideshowWindowFromPresentation(platform::AutomationObject& presentation);
  Result<RunningShow> getRunningShow(platform::AutomationObject& presentation);
  Result<PresentationShow> getPresentationShow();
  Result<Ref> openIfNotPresentation();
  Error runSlideShow(platform::AutomationObject& presentation);
  Error hideWindows(std::string_view showHandle, std::string_view editorHandle);
  ViewResult getMetadataInternal();
  Error goToSlide(std::string_view direction);
  Error executeSlideNavigation(std::string_view direction);
  ViewResult getMetadataWithRetry(std::string_view direction, std::uint16_t previous);
  ViewResult step(std::string_view direction);

  std::string os_;
  std::string pptFilePath_;
  log::LoggerPtr logger_;
  Ref pptDispatch_;
  std::once_flag initOnce_;
  Error initErr_;
  // A step waits for the reads under way, not for every read asked after it.
  sync::SharedMutex rwMutex_;
  Platform platform_;
};

// Title predicates over lower-cased window titles (English and French).
bool isHWndSlideShow(const std::string& lowerTitle);
bool isHWndPowerpointEditor(const std::string& lowerTitle);

// File name without folders and extension; both separators count.
std::string getFilenameWithoutExtension(std::string_view path);

}  // namespace mirro::repository
