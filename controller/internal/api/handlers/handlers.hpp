#pragma once
// The API's operations over the application core: each drives one action
// of the shared Application and maps its error to a status and body.

#include <memory>

#include "internal/api/mirro/api.hpp"
#include "internal/app/application.hpp"
#include "internal/log/logger.hpp"
#include "internal/sync/shared_mutex.hpp"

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
  std::shared_ptr<app::Application> app_;
  log::LoggerPtr logger_;
  // Replacing the Application's actions (exclusive) against using them
  // (shared), so no request sees a half-made choice of presentation. An open
  // waits for the steps under way, not for every step asked after it.
  sync::SharedMutex mu_;
};

// The router factory the server calls once with its inner router.
using RouterFactory = std::function<http::Handler(http::Router&)>;
RouterFactory newAPIHandler(std::shared_ptr<app::Application> app, log::LoggerPtr logger);

// The API's form of a domain view.
api::SlideShowView ToAPIView(const domain::SlideShowView& view);

}  // namespace mirro::handlers
