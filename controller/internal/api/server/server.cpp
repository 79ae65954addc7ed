/*
 * Puts the server together and runs it from start to stop. NewServerHandler nests two routers: the
 * outer one answers "/health" itself, the inner one holds the middleware chain and the API's
 * routes. RunHTTPServerOnAddr starts listening in a task of its own and then sleeps on Queues,
 * where a signal sets the stop flag and a failed start or serve leaves an error. An error becomes
 * the result, wrapped when the port is to blame; a stop leads to Shutdown. Both ways wait for the
 * task to end before returning.
 */
#include "internal/api/server/server.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "internal/api/mirro/api.hpp"
#include "internal/api/server/listener.hpp"
#include "internal/api/server/middleware/middleware.hpp"
#include "internal/errors/errors.hpp"
#include "internal/recovery/recovery.hpp"
#include "internal/signals/signals.hpp"

#ifndef MIRRO_VERSION
#define MIRRO_VERSION "99.99.99"
#endif

namespace mirro::server {
namespace {

// The stop-request queue (room for one) and the server-error queue (room
// for three), waited on together.
struct Queues {
  std::mutex mu;
  std::condition_variable cv;
  // A flag, so several signals before the wait ends count as one stop.
  bool stopRequested = false;
  std::deque<ListenResult> errors;

  void Stop() {
    std::lock_guard lock(mu);
    stopRequested = true;
    cv.notify_all();
  }
  void Fail(ListenResult r) {
    std::lock_guard lock(mu);
    // A fourth error is dropped instead of making the failing task wait; the waiting start reads
    // just the first.
    if (errors.size() < 3) errors.push_back(std::move(r));
    cv.notify_all();
  }
};

// The server task's body under its own panic guard: a failure to listen or
// serve becomes a server error, so the waiting start gives it as its result.
void startServerWithRecovery(Server& server, Queues& queues, const log::LoggerPtr& logger, const std::string& address,
                             const std::function<void()>& onListening) {
  // Exceptions have to end here: the task fulfils its promise after this function returns, and
  // RunHTTPServerOnAddr waits for that.
  try {
    logger->Info(Sprintf("Starting HTTP Server on %s", address));
    ListenResult r = server.Listen(address);
    if (r.err) {
      queues.Fail(std::move(r));
      return;
    }
    if (onListening) onListening();
    server.Serve();
  } catch (...) {
    const std::string what = recovery::CurrentExceptionText();
    logger->Error(Errorf("HTTP server startup panic: %v", what), "HTTP server startup panic recovered");
    // Both port flags stay false, so the start returns this error as it is, without a port error
    // around it.
    queues.Fail({Errorf("server startup panic: %v", what)});
  }
}

}  // namespace

void setMiddlewares(http::Router& router, const log::LoggerPtr& logger) {
  auto [doc, err] = api::GetSwagger();
  if (err) logger->Fatal(err, "Error loading swagger spec");
  // Paths are matched as they are, without any host or base path.
  doc->Root().erase("servers");
  // First, so that it catches what the later stages throw. RequestID and RealIP come before the
  // logger, which reads what they set.
  router.Use(middleware::Recoverer());
  router.Use(middleware::RequestID());
  router.Use(middleware::RealIP());
  router.Use(middleware::StripSlashes());
  router.Use(middleware::LoggerMiddleware(logger));
  router.Use(middleware::CorsMiddleware());
  // After CorsMiddleware, so a preflight is answered without being checked against the API
  // document.
  router.Use(middleware::RequestValidatorMiddleware(doc, logger));
  router.Use(middleware::Timeout(kRequestTimeout));
  router.Use(middleware::SetHeader("X-API-Version", MIRRO_VERSION));
  router.Use(middleware::SetHeader("X-Content-Type-Options", "nosniff"));
  router.Use(middleware::SetHeader("X-Frame-Options", "deny"));
  router.Use(middleware::NoCache());
}

Error RunHTTPServer(const log::LoggerPtr& logger, const std::string& port, const RouterFactory& factory,
                    const std::function<void()>& onListening) {
  // No host before the colon means all interfaces: "8080" becomes ":8080".
  const std::string address = ":" + port;
  // A disabled logger is switched to debug; if that fails, the server starts all the same.
  if (logger->IsDisabled())
    if (Error err = logger->SetLogLevel("debug")) logger->Error(err, "unable to set Debug Log Level");
  return RunHTTPServerOnAddr(address, logger, factory, onListening);
}

ServerHandler NewServerHandler(const log::LoggerPtr& logger, const RouterFactory& factory) {
  auto inner = std::make_shared<http::Router>();
  // The chain goes in before the factory adds its routes to the same router.
  setMiddlewares(*inner, logger);
  auto outer = std::make_shared<http::Router>();
  http::Handler api = factory(*inner);
  outer->Mount("/", api);
  // Registered outside the inner router, so a liveness check is neither logged nor validated and
  // gets none of the chain's headers.
  outer->Handle("GET", "/health", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Write("OK");
  });
  // The routers live as long as the handlers that run them.
  return {[outer, inner, run = outer->AsHandler()](http::ResponseWriter& w, http::Request& r) { run(w, r); },
          [outer](const http::Request& r) { return outer->OwnRoute(r); }};
}

Error RunHTTPServerOnAddr(const std::string& address, const log::LoggerPtr& logger, const RouterFactory& factory,
                          const std::function<void()>& onListening) {
  ServerHandler handlers = NewServerHandler(logger, factory);
  // A failure the transport took up by closing one connection is told here;
  // the server goes on.
  auto server = std::make_shared<Server>(
      std::move(handlers.handler), Limits{},
      [logger](const std::string& what) { logger->Error(Error::New(what), "request failed on the I/O side"); },
      std::move(handlers.atOnce));
  auto queues = std::make_shared<Queues>();
  // Subscribed before the task starts, so a signal during startup is kept in the flag. The
  // callback shares ownership of the queues.
  const auto subscription = signals::Subscribe([queues](int) { queues->Stop(); });

  auto ended = std::make_shared<std::promise<void>>();
  auto endedFuture = ended->get_future();
  recovery::SafeStart(logger, "httpServer", true, [server, queues, logger, address, ended, onListening] {
    startServerWithRecovery(*server, *queues, logger, address, onListening);
    ended->set_value();
  });

  std::unique_lock lock(queues->mu);
  // The condition is tested before sleeping, so a stop or error that came earlier is not missed,
  // and a spurious wake-up goes back to waiting.
  queues->cv.wait(lock, [&] { return queues->stopRequested || !queues->errors.empty(); });
  // Tested first: when an error and a stop are both there, the error wins. No Shutdown is needed,
  // as the task reports an error only on its way out.
  if (!queues->errors.empty()) {
    const ListenResult r = queues->errors.front();
    lock.unlock();
    logger->Error(r.err, "unable to start HTTP server");
    endedFuture.wait();
    // The wrapped error carries both the general port error and the cause, so callers can test for
    // either.
    if (r.addressInUse)
      return Error::Wrapping(errors::ErrPortAlreadyBound.Text() + ":" + r.err.Text(),
                             {errors::ErrPortAlreadyBound, r.err});
    if (r.invalidPort)
      return Error::Wrapping(errors::ErrPortInvalid.Text() + ":" + r.err.Text(), {errors::ErrPortInvalid, r.err});
    return r.err;
  }
  // Released before the shutdown, which can take up to 10 s, so that Stop and Fail are not blocked
  // meanwhile.
  lock.unlock();
  logger->Debug("Shutting down server...");
  if (Error err = server->Shutdown(kShutdownTimeout)) logger->Fatal(err, "Error during server shutdown");
  // Serve returns once Shutdown has finished; this waits until the task is past it.
  endedFuture.wait();
  logger->Info("Server gracefully stopped");
  return {};
}

}  // namespace mirro::server
