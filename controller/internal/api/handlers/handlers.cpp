/*
 * Answers the API's six operations by running actions of the shared Application and turning each
 * outcome into a typed response. Reading, stepping and closing work on a copy taken by Current and
 * answer 404 when no presentation is open. The health check and opening work on the shared
 * Application itself, because they may install a new action set, and then go on with the set they
 * were given. Small templates at the top build the responses, and newAPIHandler connects the
 * server to a router.
 */
#include "internal/api/handlers/handlers.hpp"

#include "internal/command/path.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::handlers {
namespace {

// Supplies only the code and message of the body. The HTTP status is passed separately, so a
// handler can choose one that differs from the error table.
api::Error ErrorBody(const Error& err) {
  const auto e = errors::ToHTTPError(err);
  return {e.code, e.message};
}

int TableStatus(const Error& err) { return errors::lookup(err).httpStatus; }

// Response is the operation's own default JSON type. The Result's error half stays empty even for
// a failure, because the error has already become a response with a body and a status.
template <class Response>
api::Result Default(const Error& err, int status) {
  return {std::make_shared<Response>(ErrorBody(err), status), {}};
}

template <class Response, class Body>
api::Result Ok(Body body) {
  return {std::make_shared<Response>(std::move(body)), {}};
}

// The end of GetSlideShow and OpenSlideShow: the action's error with its
// table status, no view as a fault of ours, else the view.
template <class Ok200, class Fallback, class Outcome>
api::Result ViewAnswer(const log::LoggerPtr& logger, const Outcome& outcome, const char* failed,
                       const char* nilMessage) {
  // The error is tested first, so a view that came along with it is dropped here; navigation
  // treats that case differently after a timeout or a cancel.
  if (outcome.err) {
    logger->Error(outcome.err, failed);
    return Default<Fallback>(outcome.err, TableStatus(outcome.err));
  }
  if (!outcome.value) {
    const Error nil = Error::New("unexpected nil response from service");
    logger->Error(nil, nilMessage);
    return Default<Fallback>(nil, 500);
  }
  return Ok<Ok200>(ToAPIView(*outcome.value));
}

// What differs between the two navigation operations.
struct Navigation {
  const char* notReady;
  const char* debug;
  const char* handlerField;
  const char* emptySlot;
  // A reference, so the error bound here must outlive the Navigation. It marks the end of the show
  // in the direction of the step, which is answered with 204 and not as a failure.
  const Error& sentinel;
  const char* word;
};

// Calls the action; an empty slot is an error of its own.
template <class Action>
repository::ViewResult handleNavigation(const Action& action, const context::Context& ctx, const Navigation& nav) {
  // This error has no case of its own in handleNavigationResponse, so it ends as a 500 with the
  // slot's message in the body.
  if (!action) return Error::New(nav.emptySlot);
  return action->Handle(ctx, {});
}

// Maps the outcome of a step to the answer, first match wins.
template <class Ok200, class NoContent, class Fallback>
api::Result handleNavigationResponse(const log::LoggerPtr& logger, const repository::ViewResult& outcome,
                                     const Navigation& nav) {
  const auto& [view, err] = outcome;
  if (err) {
    // Stepping past the last slide, or back before the first, is an ordinary outcome: it is
    // answered with 204, without a body and without an error line in the log.
    if (Is(err, nav.sentinel)) return {std::make_shared<NoContent>(), {}};
    if (Is(err, errors::ErrNoPresentationOpen)) return Default<Fallback>(err, 404);
    // A step that ran out of time or was cancelled may still have brought a view. With one the
    // client gets 200 and that view, without one 408; both are logged as errors.
    if (Is(err, context::DeadlineExceeded) || Is(err, context::Canceled)) {
      if (view) {
        logger->Error(err, std::string(nav.word) + " timed out but returning current state");
        return Ok<Ok200>(ToAPIView(*view));
      }
      logger->Error(err, "Navigation timed out");
      return Default<Fallback>(err, 408);
    }
    logger->Error(err, std::string(nav.word) + " failed");
    // Whatever was not matched above is a 500, whatever the error table says.
    // ErrNoSlideshowRunning, for example, is a 500 here but a 404 when closing.
    return Default<Fallback>(err, 500);
  }
  if (view) return Ok<Ok200>(ToAPIView(*view));
  // Neither an error nor a view breaks what is expected of an action, so an error is made up to
  // give the log and the body something to say.
  const Error nil = Error::New("unexpected nil response from service");
  logger->Error(nil, "error during navigation");
  return Default<Fallback>(nil, 500);
}

// The common course of both steps: check that a presentation is open, pick the action out of the
// set, run it and map the outcome. The template arguments are the operation's responses for 200,
// 204 and everything else.
template <class Ok200, class NoContent, class Fallback, class Action>
api::Result Navigate(const app::Application& application, const log::LoggerPtr& logger, const context::Context& ctx,
                     const Navigation& nav, Action pick) {
  if (!application.IsInitialized()) {
    logger->Error(errors::ErrNoPresentationOpen, nav.notReady);
    return Default<Fallback>(errors::ErrNoPresentationOpen, 404);
  }
  // Read only after the check above, since the set is dereferenced below. The local holds on to it
  // while the action runs.
  const auto set = application.Actions();
  logger->Debug(nav.debug, {"filepath", application.GetCurrentFilePath(), "initialized", true, nav.handlerField, true});
  return handleNavigationResponse<Ok200, NoContent, Fallback>(logger, handleNavigation(pick(*set), ctx, nav), nav);
}

}  // namespace

api::SlideShowView ToAPIView(const domain::SlideShowView& v) {
  api::SlideShowView out;
  out.CpuArch = v.Device.Architecture;
  out.CurrentSlide = v.SlideShow.CurrentSlideNumber;
  out.EndSlide = v.SlideShow.EndingSlide;
  out.FilePath = v.SlideShow.FilePath;
  out.IsFirst = v.SlideShow.IsFirstSlide;
  out.IsLast = v.SlideShow.IsLastSlide;
  out.Os = v.Device.Os;
  out.RangeType = v.SlideShow.RangeType;
  out.ShowType = v.SlideShow.ShowType;
  out.StartSlide = v.SlideShow.StartingSlide;
  out.TotalSlides = v.SlideShow.TotalSlides;
  out.WindowName = v.WindowName;
  return out;
}

HttpServer::HttpServer(std::shared_ptr<app::Application> app, log::LoggerPtr logger)
    : app_(std::move(app)), logger_(std::move(logger)) {}

api::Result HttpServer::HealthCheck(const context::Context& ctx, const api::HealthCheckRequestObject&) {
  using Fallback = api::HealthCheckdefaultJSONResponse;
  // Not ready: made so for the current path, unless an open made it ready
  // first, whose choice of presentation then stands.
  const auto set = app_->InitActionsIfNotInitialized();
  // Runs on the set returned above and not on a second read of app_, so an open that swaps in
  // another set meanwhile does not change what is being checked.
  auto [out, err] = set->HealthCheck->Handle(ctx, {"ALL"});
  if (err) {
    logger_->Error(err, "Health check failed");
    return Default<Fallback>(err, TableStatus(err));
  }
  if (!out) {
    const Error nil = Error::New("health check returned nil response");
    logger_->Error(nil, "Health check response is nil");
    return Default<Fallback>(nil, 500);
  }
  // Tests whether the two fields are present, not what they hold. An unset IsPPTInstalled is a
  // 500, while one set to false passes here and is answered as not installed below.
  if (!out->IsPPTInstalled || !out->IsPPTFile) {
    const Error invalid = Error::New("health check invalid response fields");
    logger_->Error(invalid, "health check invalid response fields");
    return Default<Fallback>(invalid, 500);
  }
  if (!*out->IsPPTInstalled)
    return Default<Fallback>(errors::ErrPptNotInstalled, TableStatus(errors::ErrPptNotInstalled));
  return Ok<api::HealthCheck200JSONResponse>(api::HealthCheck{true, true});
}

api::Result HttpServer::GetSlideShow(const context::Context& ctx, const api::GetSlideShowRequestObject&) {
  using Fallback = api::GetSlideShowdefaultJSONResponse;
  // One copy serves both the check and the call. Asking app_ twice would let an open slip in
  // between, so that the check and the action could concern different presentations.
  const app::Application now = Current();
  if (!now.IsInitialized()) {
    logger_->Error(errors::ErrNoPresentationOpen, "GetSlideShow called but no presentation is open");
    return Default<Fallback>(errors::ErrNoPresentationOpen, 404);
  }
  return ViewAnswer<api::GetSlideShow200JSONResponse, Fallback>(logger_, now.Actions()->GetInfo->Handle(ctx, {}),
                                                                "GetSlideShow failed", "GetSlideShow failed");
}

api::Result HttpServer::OpenSlideShow(const context::Context& ctx, const api::OpenSlideShowRequestObject& request) {
  using Fallback = api::OpenSlideShowdefaultJSONResponse;
  // The path chosen is sanitised and checked as the command line does, and
  // only a path that passes replaces the shared Application's actions.
  const bool given = request.Body && request.Body->FilePath && !request.Body->FilePath->empty();
  // Copied once, so the test for empty and the later use see the same path even when another open
  // changes it meanwhile.
  const std::string configured = app_->GetCurrentFilePath();
  std::string chosen;
  // A path in the request wins over the configured one, and an empty string counts as none given.
  // With "" in the body and /decks/a.pptx configured, the configured file is opened; with nothing
  // configured either, the answer is the file-not-found error.
  if (given) {
    chosen = *request.Body->FilePath;
  } else if (configured.empty()) {
    logger_->Error(Error::New("no presentation path provided for OpenSlideShow"),
                   "OpenSlideShow failed: missing file path");
    return Default<Fallback>(errors::ErrFileNotFound, TableStatus(errors::ErrFileNotFound));
  } else {
    chosen = configured;
  }
  const char* which = given ? "provided" : "configured";
  // A NUL would end the path early for the file system, so the file
  // checked would not be the file opened.
  auto [clean, serr] = chosen.find('\0') != std::string::npos
                           ? Result<std::string>(Error::New("file path cannot contain a NUL character"))
                           : command::SanitizeFilePath(chosen);
  // The status is fixed at 400 because a path that cannot be sanitised is a bad request; the
  // validation below takes its status from the table.
  if (serr) {
    logger_->Error(serr, std::string("OpenSlideShow path sanitization failed for ") + which + " path");
    return Default<Fallback>(serr, 400);
  }
  // Checks the sanitised path, the same string handed to InitActions, so what is validated is what
  // gets opened. It must stay ahead of InitActions: a rejected path then leaves the current
  // presentation in place.
  if (Error verr = command::ValidatePPTFilePath({clean})) {
    logger_->Error(verr, std::string("OpenSlideShow invalid ") + which + " file path");
    return Default<Fallback>(verr, TableStatus(verr));
  }
  // The show is built and swapped in without waiting for the requests still
  // at work on the one it replaces; this request goes on with the set it
  // swapped in, whatever another open swaps in after it.
  const auto set = app_->InitActions(clean);
  logger_->Info(std::string("Initialized application with ") + which + " file path", {"filepath", clean});

  // Asks the shared Application, whereas the calls below use the local set. Another open may have
  // replaced the shared one by now, which does not disturb this request.
  if (!app_->IsInitialized()) {
    const Error failed = Error::New("failed to initialize application actions");
    logger_->Error(failed, "OpenSlideShow initialization failed", {"filepath", clean});
    return Default<Fallback>(failed, 500);
  }
  // The new set is already in place at this point, so an error answer from here on does not bring
  // back the earlier presentation.
  auto [health, herr] = set->HealthCheck->Handle(ctx, {"ALL"});
  if (herr) {
    logger_->Error(herr, "Health check failed during OpenSlideShow");
    return Default<Fallback>(herr, TableStatus(herr));
  }
  // A missing result, an unset field and a plain false are all answered as not installed here,
  // while HealthCheck answers 500 to the first two.
  if (!health || !health->IsPPTInstalled || !*health->IsPPTInstalled)
    return Default<Fallback>(errors::ErrPptNotInstalled, TableStatus(errors::ErrPptNotInstalled));
  logger_->Info("Application state after InitActions",
                {"filepath", app_->GetCurrentFilePath(), "initialized", app_->IsInitialized()});
  return ViewAnswer<api::OpenSlideShow200JSONResponse, Fallback>(
      logger_, set->ToggleSlideShow->Handle(ctx, {"OPEN"}), "OpenSlideShow failed", "error when opening slideshow");
}

api::Result HttpServer::CloseSlideShow(const context::Context& ctx, const api::CloseSlideShowRequestObject&) {
  using Fallback = api::CloseSlideShowdefaultJSONResponse;
  // The 404 of this operation is a response type of its own that takes no status, so it is built
  // here and not through Default.
  auto notFound = [](const Error& err) {
    const auto e = errors::ToHTTPError(err);
    return api::Result{
        std::make_shared<api::CloseSlideShow404JSONResponse>(api::NotFoundJSONResponse{e.code, e.message}), {}};
  };
  const app::Application now = Current();
  if (!now.IsInitialized()) {
    logger_->Error(errors::ErrNoPresentationOpen, "CloseSlideShow called but no presentation is open");
    return notFound(errors::ErrNoPresentationOpen);
  }
  auto [view, err] = now.Actions()->ToggleSlideShow->Handle(ctx, {"CLOSE"});
  if (err) {
    // Nothing open and nothing running both mean there is nothing to close, so they become 404 and
    // are not logged as failures. Other errors become 500 without a look at the table's status.
    if (Is(err, errors::ErrNoPresentationOpen) || Is(err, errors::ErrNoSlideshowRunning)) return notFound(err);
    logger_->Error(err, "CloseSlideShow failed");
    return Default<Fallback>(err, 500);
  }
  // Success is answered with a default-constructed view; the one returned by the action is not
  // passed on.
  return Ok<api::CloseSlideShow200JSONResponse>(api::SlideShowView{});
}

api::Result HttpServer::GoToNext(const context::Context& ctx, const api::GoToNextRequestObject&) {
  // Built once, on the first call, and only read afterwards, so requests running at the same time
  // can share it.
  static const Navigation nav{"GoToNext called but no presentation is open",
                              "GoToNext called",
                              "hasNextSlideHandler",
                              "NextSlide handler is nil",
                              errors::ErrNoNextSlide,
                              "GoToNext"};
  // The copy made by Current() is a temporary that lives until Navigate returns, so passing it by
  // reference is enough. The lambda's auto& return type hands out the slot itself; plain auto
  // would copy it.
  return Navigate<api::GoToNext200JSONResponse, api::GoToNext204Response, api::GoToNextdefaultJSONResponse>(
      Current(), logger_, ctx, nav, [](actions::PPTControllerService & s) -> auto& { return s.NextSlide; });
}

api::Result HttpServer::GoToPrevious(const context::Context& ctx, const api::GoToPreviousRequestObject&) {
  static const Navigation nav{"GoToPrevious called but no presentation is open",
                              "GoToPrevious called",
                              "hasPreviousSlideHandler",
                              "PreviousSlide handler is nil",
                              errors::ErrNoPreviousSlide,
                              "GoToPrevious"};
  return Navigate<api::GoToPrevious200JSONResponse, api::GoToPrevious204Response, api::GoToPreviousdefaultJSONResponse>(
      Current(), logger_, ctx, nav, [](actions::PPTControllerService & s) -> auto& { return s.PreviousSlide; });
}

// The returned factory holds its own copies of app and logger, so it can be called after this
// function has returned. Each call makes a new HttpServer, and all of them share the one
// Application.
RouterFactory newAPIHandler(std::shared_ptr<app::Application> app, log::LoggerPtr logger) {
  return [app, logger](http::Router& router) {
    auto server = std::make_shared<HttpServer>(app, logger->With({"layer", "handler"}));
    api::StrictHTTPServerOptions options;
    // These two handlers answer with the error's text, not with the JSON body of code and message
    // that the operations build: 400 for a request error, 500 for a response error.
    options.RequestErrorHandlerFunc = [](http::ResponseWriter& w, http::Request&, const Error& err) {
      http::Error(w, err.Text(), 400);
    };
    options.ResponseErrorHandlerFunc = [](http::ResponseWriter& w, http::Request&, const Error& err) {
      http::Error(w, err.Text(), 500);
    };
    auto strict = api::NewStrictHandlerWithOptions(server, {}, options);
    api::RouterOptions ro;
    ro.BaseURL = "";
    // Points at the caller's router, so the API is set up on that very object and not on a copy.
    ro.BaseRouter = &router;
    return api::HandlerWithOptions(strict, ro);
  };
}

}  // namespace mirro::handlers
