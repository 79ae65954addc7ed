#pragma once
// The layer that follows from the API document: its records and their JSON
// forms, one response type per declared answer, the typed ("strict")
// operations and the adapter that serves them over HTTP, the route table,
// and the embedded document itself.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/openapi/openapi.hpp"
#include "internal/api/server/http.hpp"
#include "internal/context/context.hpp"
#include "internal/errors/error.hpp"

namespace mirro::api {

// ---- records ---------------------------------------------------------------

struct Error {
  std::string Code;
  std::string Message;
  // As an error value: the message (the code when there is none); it matches
  // any other such error with the same code.
  mirro::Error AsError() const;
};
struct NotFoundJSONResponse {
  std::string Code;
  std::string Message;
};

struct SlideShowView {
  std::string CpuArch;
  std::uint16_t CurrentSlide = 0;
  std::uint16_t EndSlide = 0;
  std::string FilePath;
  bool IsFirst = false;
  bool IsLast = false;
  std::string Os;
  std::string RangeType;
  std::string ShowType;
  std::uint16_t StartSlide = 0;
  std::uint16_t TotalSlides = 0;
  std::string WindowName;
};

struct HealthCheck {
  bool IsPptFileFound = false;
  bool IsPptInstalled = false;
};

struct OpenSlideShowJSONRequestBody {
  std::optional<std::string> FilePath;
};

void to_json(nlohmann::json& j, const Error& e);
void to_json(nlohmann::json& j, const NotFoundJSONResponse& e);
void to_json(nlohmann::json& j, const SlideShowView& v);
void to_json(nlohmann::json& j, const HealthCheck& h);

// Writes "Content-Type: application/json", the status, the JSON text and a
// line feed.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& body);

// ---- responses -------------------------------------------------------------

// An answer of one operation. Each operation has an interface of its own
// whose one operation writes the answer (VisitHealthCheckResponse and so on),
// so the adapter can refuse an answer meant for another.
class ResponseObject {
 public:
  virtual ~ResponseObject() = default;

 protected:
  // The status, the fields and the body.
  virtual mirro::Error Write(http::ResponseWriter& w) const = 0;
};

class HealthCheckResponseObject : public ResponseObject {
 public:
  mirro::Error VisitHealthCheckResponse(http::ResponseWriter& w) const { return Write(w); }
};
class GetSlideShowResponseObject : public ResponseObject {
 public:
  mirro::Error VisitGetSlideShowResponse(http::ResponseWriter& w) const { return Write(w); }
};
class OpenSlideShowResponseObject : public ResponseObject {
 public:
  mirro::Error VisitOpenSlideShowResponse(http::ResponseWriter& w) const { return Write(w); }
};
class CloseSlideShowResponseObject : public ResponseObject {
 public:
  mirro::Error VisitCloseSlideShowResponse(http::ResponseWriter& w) const { return Write(w); }
};
class GoToNextResponseObject : public ResponseObject {
 public:
  mirro::Error VisitGoToNextResponse(http::ResponseWriter& w) const { return Write(w); }
};
class GoToPreviousResponseObject : public ResponseObject {
 public:
  mirro::Error VisitGoToPreviousResponse(http::ResponseWriter& w) const { return Write(w); }
};

template <class Interface, int Status, class Body>
struct JSONResponse final : Interface {
  Body body;
  JSONResponse() = default;
  explicit JSONResponse(Body b) : body(std::move(b)) {}

 private:
  mirro::Error Write(http::ResponseWriter& w) const override {
    WriteJSON(w, Status, body);
    return {};
  }
};

template <class Interface>
struct DefaultJSONResponse final : Interface {
  Error Body;
  int StatusCode = 500;
  DefaultJSONResponse(Error body, int status) : Body(std::move(body)), StatusCode(status) {}

 private:
  mirro::Error Write(http::ResponseWriter& w) const override {
    WriteJSON(w, StatusCode, Body);
    return {};
  }
};

template <class Interface>
struct NoContentResponse final : Interface {
 private:
  mirro::Error Write(http::ResponseWriter& w) const override {
    w.WriteHeader(204);
    return {};
  }
};

using HealthCheck200JSONResponse = JSONResponse<HealthCheckResponseObject, 200, HealthCheck>;
using HealthCheckdefaultJSONResponse = DefaultJSONResponse<HealthCheckResponseObject>;

using GetSlideShow200JSONResponse = JSONResponse<GetSlideShowResponseObject, 200, SlideShowView>;
using GetSlideShowdefaultJSONResponse = DefaultJSONResponse<GetSlideShowResponseObject>;

using OpenSlideShow200JSONResponse = JSONResponse<OpenSlideShowResponseObject, 200, SlideShowView>;
using OpenSlideShowdefaultJSONResponse = DefaultJSONResponse<OpenSlideShowResponseObject>;

using CloseSlideShow200JSONResponse = JSONResponse<CloseSlideShowResponseObject, 200, SlideShowView>;
using CloseSlideShow404JSONResponse = JSONResponse<CloseSlideShowResponseObject, 404, NotFoundJSONResponse>;
using CloseSlideShowdefaultJSONResponse = DefaultJSONResponse<CloseSlideShowResponseObject>;

using GoToNext200JSONResponse = JSONResponse<GoToNextResponseObject, 200, SlideShowView>;
using GoToNext204Response = NoContentResponse<GoToNextResponseObject>;
using GoToNextdefaultJSONResponse = DefaultJSONResponse<GoToNextResponseObject>;

using GoToPrevious200JSONResponse = JSONResponse<GoToPreviousResponseObject, 200, SlideShowView>;
using GoToPrevious204Response = NoContentResponse<GoToPreviousResponseObject>;
using GoToPreviousdefaultJSONResponse = DefaultJSONResponse<GoToPreviousResponseObject>;

// ---- requests and the typed operations ------------------------------------

struct HealthCheckRequestObject {};
struct GetSlideShowRequestObject {};
struct OpenSlideShowRequestObject {
  std::shared_ptr<OpenSlideShowJSONRequestBody> Body;
};
struct CloseSlideShowRequestObject {};
struct GoToNextRequestObject {};
struct GoToPreviousRequestObject {};

using Result = std::pair<std::shared_ptr<const ResponseObject>, mirro::Error>;

class StrictServerInterface {
 public:
  virtual ~StrictServerInterface() = default;
  virtual Result CloseSlideShow(const context::Context& ctx, const CloseSlideShowRequestObject& request) = 0;
  virtual Result GetSlideShow(const context::Context& ctx, const GetSlideShowRequestObject& request) = 0;
  virtual Result GoToNext(const context::Context& ctx, const GoToNextRequestObject& request) = 0;
  virtual Result GoToPrevious(const context::Context& ctx, const GoToPreviousRequestObject& request) = 0;
  virtual Result HealthCheck(const context::Context& ctx, const HealthCheckRequestObject& request) = 0;
  virtual Result OpenSlideShow(const context::Context& ctx, const OpenSlideShowRequestObject& request) = 0;
};

// One plain handler per operation.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void CloseSlideShow(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void GetSlideShow(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void GoToNext(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void GoToPrevious(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void HealthCheck(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void OpenSlideShow(http::ResponseWriter& w, http::Request& r) = 0;
};

// The request object travels as std::any so that one strict middleware
// shape fits every operation.
using StrictHandlerFunc =
    std::function<Result(const context::Context&, http::ResponseWriter&, http::Request&, const std::any& request)>;
using StrictMiddlewareFunc = std::function<StrictHandlerFunc(StrictHandlerFunc, const std::string& operationID)>;
using ErrorHandler = std::function<void(http::ResponseWriter&, http::Request&, const mirro::Error&)>;

struct StrictHTTPServerOptions {
  ErrorHandler RequestErrorHandlerFunc;
  ErrorHandler ResponseErrorHandlerFunc;
};

std::shared_ptr<ServerInterface> NewStrictHandlerWithOptions(std::shared_ptr<StrictServerInterface> ssi,
                                                             std::vector<StrictMiddlewareFunc> middlewares,
                                                             StrictHTTPServerOptions options);

using MiddlewareFunc = http::Middleware;

// Serves each operation's route: the operation's plain handler wrapped in
// each of HandlerMiddlewares in list order (so the last in the list runs
// first). ErrorHandlerFunc answers a request whose parameters cannot be
// read; no operation takes any, so it is there for one that would.
struct ServerInterfaceWrapper {
  std::shared_ptr<ServerInterface> Handler;
  std::vector<MiddlewareFunc> HandlerMiddlewares;
  ErrorHandler ErrorHandlerFunc;

  void CloseSlideShow(http::ResponseWriter& w, http::Request& r) const;
  void GetSlideShow(http::ResponseWriter& w, http::Request& r) const;
  void GoToNext(http::ResponseWriter& w, http::Request& r) const;
  void GoToPrevious(http::ResponseWriter& w, http::Request& r) const;
  void HealthCheck(http::ResponseWriter& w, http::Request& r) const;
  void OpenSlideShow(http::ResponseWriter& w, http::Request& r) const;
};

struct RouterOptions {
  std::string BaseURL;
  http::Router* BaseRouter = nullptr;
  std::vector<MiddlewareFunc> Middlewares;
  // None: a plain-text 400 with the error's text.
  ErrorHandler ErrorHandlerFunc;
};

// Registers the six routes on the router (a new one when none is given,
// kept alive by the returned handler) and gives the router as the handler.
http::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, RouterOptions options);

struct Route {
  std::string method;
  std::string path;
  std::string operationID;
};
// The routes HandlerWithOptions registers, in order.
const std::vector<Route>& Routes();

// ---- the embedded document --------------------------------------------------

// The document's JSON bytes, decoded from the program's embedded text.
std::pair<std::string, mirro::Error> decodeSpec();
// decodeSpec's result, computed once when the program starts.
const std::pair<std::string, mirro::Error>& decodeSpecCached();
std::pair<std::shared_ptr<openapi::Document>, mirro::Error> GetSwagger();

}  // namespace mirro::api
