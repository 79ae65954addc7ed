/*
 * Looks values up by key and returns copies, falling back with a printed line when there is none.
 */
#include "internal/app/context.hpp"

#include <cstdio>

namespace mirro::app {

const contextKey contextKey::Logger{"logger"};
const contextKey contextKey::Application{"application"};

log::LoggerPtr GetLoggerCtx(const context::Context& ctx) {
  // The cast matches the exact stored type and gives null otherwise, so a value of another type
  // counts as absent.
  if (const std::any* value = ctx.Value(contextKey::Logger))
    if (const auto* logger = std::any_cast<log::LoggerPtr>(value)) return *logger;
  std::printf("no logger found in ctx\n");
  std::fflush(stdout);
  return nullptr;
}

Application FetchApplicationCtx(const context::Context& ctx) {
  if (const std::any* value = ctx.Value(contextKey::Application))
    if (const auto* application = std::any_cast<Application>(value)) return *application;
  std::printf("no app found in ctx\n");
  std::fflush(stdout);
  return Application();
}

}  // namespace mirro::app
