#include "internal/app/actions/actions.hpp"

#include <filesystem>

#include "internal/errors/errors.hpp"

namespace mirro::actions {
namespace {

using View = domain::SlideShowView;

Error detectPowerpointInstallation(repository::PPTRepository& repo) {
  auto [installed, err] = repo.IsPptInstalled();
  if (err) return Errorf("error while verifying ppt installation: %w", err);
  if (!installed) return errors::ErrPptNotInstalled;
  return {};
}

class toggleSlideShowHandler final : public ToggleSlideShowHandler {
 public:
  explicit toggleSlideShowHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  std::pair<std::optional<View>, Error> Handle(const context::Context&, const ToggleSlideShowCommand& c) override {
    if (auto e = detectPowerpointInstallation(*repo_)) return {std::nullopt, e};
    if (c.Action == "OPEN") {
      if (auto e = repo_->OpenSlideShow()) return {std::nullopt, e};
      auto r = repo_->GetMetadata();
      return {std::move(r.view), r.err};
    }
    if (c.Action == "CLOSE") {
      auto e = repo_->CloseSlideShow();
      if (!e) return {std::nullopt, {}};
      const std::string text = e.Text();
      if (text.find("no presentation is open") != std::string::npos ||
          text.find("no slideshow is running") != std::string::npos)
        return {std::nullopt, errors::ErrNoPresentationOpen};
      return {std::nullopt, e};
    }
    return {std::nullopt, Errorf("action '%s' not supported", c.Action)};
  }

 private:
  RepoPtr repo_;
};

class getInfoHandler final : public GetInfoHandler {
 public:
  explicit getInfoHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  std::pair<std::optional<View>, Error> Handle(const context::Context&, const GetInfoCommand&) override {
    if (auto e = detectPowerpointInstallation(*repo_)) return {std::nullopt, e};
    auto r = repo_->GetMetadata();
    return {std::move(r.view), r.err};
  }

 private:
  RepoPtr repo_;
};

class healthCheckHandler final : public HealthCheckHandler {
 public:
  healthCheckHandler(RepoPtr repo, std::string filePath) : repo_(std::move(repo)), filePath_(std::move(filePath)) {}
  std::pair<std::optional<HealthCheckOutput>, Error> Handle(const context::Context&, const HealthCheckCommand& c) override {
    if (c.Action != "ALL" && c.Action != "APP" && c.Action != "FILE")
      return {std::nullopt, Errorf("action '%s' not supported", c.Action)};
    HealthCheckOutput out;
    if (c.Action == "APP" || c.Action == "ALL") {
      if (auto e = checkPowerPointInstallation()) return {std::nullopt, e};
      out.IsPPTInstalled = true;
    }
    if (c.Action == "FILE" || c.Action == "ALL") out.IsPPTFile = checkPowerPointFile();
    return {out, {}};
  }

 private:
  Error checkPowerPointInstallation() {
    auto [installed, err] = repo_->IsPptInstalled();
    if (err || !installed) return errors::ErrPptNotInstalled;
    return {};
  }
  bool checkPowerPointFile() const {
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
  std::pair<std::optional<View>, Error> Handle(const context::Context&, const NextSlideCommand&) override {
    auto r = repo_->GoToNextSlideWithMetadata();
    return {std::move(r.view), r.err};
  }

 private:
  RepoPtr repo_;
};

class previousSlideHandler final : public PreviousSlideHandler {
 public:
  explicit previousSlideHandler(RepoPtr repo) : repo_(std::move(repo)) {}
  std::pair<std::optional<View>, Error> Handle(const context::Context&, const PreviousSlideCommand&) override {
    auto r = repo_->GoToPreviousSlideWithMetadata();
    return {std::move(r.view), r.err};
  }

 private:
  RepoPtr repo_;
};

}  // namespace

std::shared_ptr<ToggleSlideShowHandler> NewToggleSlideShowHandler(RepoPtr r) { return std::make_shared<toggleSlideShowHandler>(std::move(r)); }
std::shared_ptr<GetInfoHandler> NewGetInfoHandler(RepoPtr r) { return std::make_shared<getInfoHandler>(std::move(r)); }
std::shared_ptr<HealthCheckHandler> NewHealthCheckHandler(RepoPtr r, std::string p) {
  return std::make_shared<healthCheckHandler>(std::move(r), std::move(p));
}
std::shared_ptr<PreviousSlideHandler> NewPreviousSlideHandler(RepoPtr r) { return std::make_shared<previousSlideHandler>(std::move(r)); }
std::shared_ptr<NextSlideHandler> NewNextSlideHandler(RepoPtr r) { return std::make_shared<nextSlideHandler>(std::move(r)); }

}  // namespace mirro::actions
