#pragma once
// The HTTP side of the controller: the outer router with "/health", the
// inner router with the middleware chain and the API routes, listening on
// all interfaces, and a graceful stop on an interrupt or terminate request.

#include <chrono>
#include <functional>
#include <string>

#include "internal/api/server/http.hpp"
#include "internal/api/server/listener.hpp"
#include "internal/errors/error.hpp"
#include "internal/log/logger.hpp"

namespace mirro::server {

inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kShutdownTimeout{10};

// Registers the API's routes on the inner router and gives its handler.
using RouterFactory = std::function<http::Handler(http::Router&)>;

// onListening, when given, runs once the address is bound and listening.
Error RunHTTPServer(const log::LoggerPtr& logger, const std::string& port, const RouterFactory& factory,
                    const std::function<void()>& onListening = {});
Error RunHTTPServerOnAddr(const std::string& address, const log::LoggerPtr& logger, const RouterFactory& factory,
                          const std::function<void()>& onListening = {});
// The server's handlers: the whole of it (GET "/health" on the outer router,
// the chain and the routes the factory registers on the inner one), and the
// outer router's own routes, which the transport answers at once: a liveness
// check needs no thread of its own and waits for no other request.
struct ServerHandler {
  http::Handler handler;
  AtOnce atOnce;
};
ServerHandler NewServerHandler(const log::LoggerPtr& logger, const RouterFactory& factory);
// Installs the chain on the inner router; the API document must load.
void setMiddlewares(http::Router& router, const log::LoggerPtr& logger);

}  // namespace mirro::server
