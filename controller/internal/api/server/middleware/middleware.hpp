#pragma once
// The stages of the API's middleware chain, each a function from the next
// handler to a handler.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/openapi/openapi.hpp"
#include "internal/api/server/http.hpp"
#include "internal/log/logger.hpp"

namespace mirro::middleware {

// A failure of a later stage is printed with its stack and answered 500
// (unless the connection is being upgraded).
http::Middleware Recoverer();
// Takes "X-Request-Id" or makes "<host>/<random>-<sequence>".
http::Middleware RequestID();
// The remote address from "True-Client-IP", "X-Real-IP" or the first entry
// of "X-Forwarded-For", when it is an IP address.
http::Middleware RealIP();
// One trailing "/" off the routing path (not off the request's own path).
http::Middleware StripSlashes();
http::Middleware LoggerMiddleware(log::LoggerPtr logger);
http::Middleware CorsMiddleware();
http::Middleware RequestValidatorMiddleware(std::shared_ptr<const openapi::Document> doc, log::LoggerPtr logger);
// A deadline on the request's context, counted from when this stage runs;
// 504 when it has passed once the later stages return and nothing was
// written. The handler is not interrupted.
http::Middleware Timeout(std::chrono::milliseconds timeout);
http::Middleware SetHeader(std::string name, std::string value);
http::Middleware NoCache();

// The message as one JSON string and a line feed.
void JSONError(http::ResponseWriter& w, std::string_view message, int status);

}  // namespace mirro::middleware
