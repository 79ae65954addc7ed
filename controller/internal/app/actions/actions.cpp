/*
 * Carries out slideshow commands by calling a presentation repository and passing back its view or
 * an error. Toggling and reading info first ask the repository whether PowerPoint is installed and
 * stop if it is not, while moving between slides goes straight to it. The handler classes are
 * private here and reached through the factories at the end, which return them as their
 * interfaces.
 */
#include "internal/app/actions/actions.hpp"

#include <filesystem>

#include "internal/errors/errors.hpp"

namespace mirro::actions {
namespace {

using ViewResult = Result<std::optional<domain::SlideShowView>>;

// An empty Error means go on. A probe that itself fails keeps its cause, apart from a plain "not
// installed".
Error detectPowerpointInstallation(repository::PPTRepository& repo) {
  auto [installed, err] = repo.IsPptInstalled();
  if (err) return Errorf("error while verifying ppt installation: %w", err);
  if (!installed) return errors::ErrPptNotInstalled;
  return {};
}

class toggleSlideShowHandler final : public ToggleSlideShowHandler {
 public:
  explicit toggleSlideShowHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  ViewResult Handle(const context::Context&, const ToggleSlideShowCommand& c) override {
    if (auto e = detectPowerpointInstallation(*repo_)) return e;
    if (c.Action == "OPEN") {
      if (auto e = repo_->OpenSlideShow()) return e;
      return repo_->GetMetadata();
    }
    if (c.Action == "CLOSE") {
      auto e = repo_->CloseSlideShow();
      // A successful close yields neither a view nor an error, as no metadata is read afterwards.
      if (!e) return {};
      const std::string text = e.Text();
      // The match is on the error's wording, anywhere in the text, so rewording it in the
      // repository would send the raw error to the caller instead.
      if (text.find("no presentation is open") != std::string::npos ||
          text.find("no slideshow is running") != std::string::npos)
        return errors::ErrNoPresentationOpen;
      return e;
    }
    // Reached only after the installation probe: with PowerPoint absent, even an unknown action
    // reports that first.
    return Errorf("action '%s' not supported", c.Action);
  }

 private:
  RepoPtr repo_;
};

class getInfoHandler final : public GetInfoHandler {
 public:
  explicit getInfoHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  ViewResult Handle(const context::Context&, const GetInfoCommand&) override {
    if (auto e = detectPowerpointInstallation(*repo_)) return e;
    return repo_->GetMetadata();
  }

 private:
  RepoPtr repo_;
};

class healthCheckHandler final : public HealthCheckHandler {
 public:
  healthCheckHandler(RepoPtr repo, std::string filePath) : repo_(std::move(repo)), filePath_(std::move(filePath)) {}
  ResultType Handle(const context::Context&, const HealthCheckCommand& c) override {
    // Checked before any probe, and by exact case: "all" is refused.
    if (c.Action != "ALL" && c.Action != "APP" && c.Action != "FILE")
      return Errorf("action '%s' not supported", c.Action);
    HealthCheckOutput out;
    if (c.Action == "APP" || c.Action == "ALL") {
      // For "ALL" a missing installation ends the check here, so the file is not looked at and no
      // partial output is returned.
      if (auto e = checkPowerPointInstallation()) return e;
      out.IsPPTInstalled = true;
    }
    // An unreadable path is a false in the output, not an error.
    if (c.Action == "FILE" || c.Action == "ALL") out.IsPPTFile = checkPowerPointFile();
    return out;
  }

 private:
  Error checkPowerPointInstallation() {
    auto [installed, err] = repo_->IsPptInstalled();
    // Here a failed probe counts as not installed, and its cause is dropped.
    if (err || !installed) return errors::ErrPptNotInstalled;
    return {};
  }
  bool checkPowerPointFile() const {
    // This overload reports failure through ec rather than by throwing. Nothing is opened, so a
    // directory passes too.
    std::error_code ec;
    (void)std::filesystem::status(filePath_, ec);
    return !ec;
  }

  RepoPtr repo_;
  std::string filePath_;
};

class nextSlideHandler final : public NextSlideHandler {
 public:
  explicit nextSlideHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  ViewResult Handle(const context::Context&, const NextSlideCommand&) override {
    return repo_->GoToNextSlideWithMetadata();
  }

 private:
  RepoPtr repo_;
};

class previousSlideHandler final : public PreviousSlideHandler {
 public:
  explicit previousSlideHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  ViewResult Handle(const context::Context&, const PreviousSlideCommand&) override {
    return repo_->GoToPreviousSlideWithMetadata();
  }

 private:
  RepoPtr repo_;
};

}  // namespace

// Handlers dereference the repository pointer unchecked, so it must not be null.
std::shared_ptr<ToggleSlideShowHandler> NewToggleSlideShowHandler(RepoPtr r) {
  return std::make_shared<toggleSlideShowHandler>(std::move(r));
}
std::shared_ptr<GetInfoHandler> NewGetInfoHandler(RepoPtr r) { return std::make_shared<getInfoHandler>(std::move(r)); }
std::shared_ptr<HealthCheckHandler> NewHealthCheckHandler(RepoPtr r, std::string p) {
  return std::make_shared<healthCheckHandler>(std::move(r), std::move(p));
}
std::shared_ptr<PreviousSlideHandler> NewPreviousSlideHandler(RepoPtr r) {
  return std::make_shared<previousSlideHandler>(std::move(r));
}
std::shared_ptr<NextSlideHandler> NewNextSlideHandler(RepoPtr r) {
  return std::make_shared<nextSlideHandler>(std::move(r));
}

}  // namespace mirro::actions
