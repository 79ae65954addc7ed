#pragma once
// The API's operations over the application core: each drives one action
// of the shared Application and maps its error to a status and body.

#include <memory>

#include "internal/api/mirro/api.hpp"
#include "internal/app/application.hpp"
#include "internal/log/logger.hpp"

namespace mirro::handlers {

class HttpServer final : public api::StrictServerInterface {
 public:
  HttpServer(std::shared_ptr<app::Application> app, log::LoggerPtr logger);

  api::Result CloseSlideShow(const context::Context& ctx, const api::CloseSlideShowRequestObject& request) override;
  api::Result GetSlideShow(const context::Context& ctx, const api::GetSlideShowRequestObject& request) override;
  api::Result GoToNext(const context::Context& ctx, const api::GoToNextRequestObject& request) override;
  api::Result GoToPrevious(const context::Context& ctx, const api::GoToPreviousRequestObject& request) override;
  api::Result HealthCheck(const context::Context& ctx, const api::HealthCheckRequestObject& request) override;
  api::Result OpenSlideShow(const context::Context& ctx, const api::OpenSlideShowRequestObject& request) override;

 private:
  // What a request works on: the Application's path, repository and action
  // set copied together under its lock. An open that swaps in another set
  // meanwhile leaves the copy whole, and its set alive until the request ends.
  app::Application Current() const { return *app_; }

  std::shared_ptr<app::Application> app_;
  log::LoggerPtr logger_;
};

// The router factory the server calls once with its inner router.
using RouterFactory = std::function<http::Handler(http::Router&)>;
RouterFactory newAPIHandler(std::shared_ptr<app::Application> app, log::LoggerPtr logger);

// The API's form of a domain view.
api::SlideShowView ToAPIView(const domain::SlideShowView& view);

}  // namespace mirro::handlers
