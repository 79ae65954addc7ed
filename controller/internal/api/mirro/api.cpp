/*
 * Serves the slide show API over HTTP by joining a route table to typed operations. A request
 * passes from the router to the wrapper, through the HTTP middlewares to the plain handler, then
 * through the strict middlewares to the typed operation, whose answer writes itself to the
 * response. Failures on the way go to the error handlers the caller supplied. Apart from serving,
 * the embedded API document is joined, base64-decoded and gunzipped once, and its bytes are kept
 * for later loads.
 */
#include "internal/api/mirro/api.hpp"

#include <zlib.h>

#include <typeinfo>

#include "internal/api/jsontext.hpp"

namespace mirro::api {

// Written by the build from the repository's API document.
const std::vector<std::string_view>& EmbeddedSpecPieces();

namespace {

// An error node that carries a code next to its text, so two errors can match although their
// messages differ.
class ApiErrorNode final : public ErrorNode {
 public:
  ApiErrorNode(std::string text, std::string code) : ErrorNode(std::move(text), {}), code_(std::move(code)) {}
  bool Matches(const mirro::Error& target) const override {
    // The cast gives null for a node of another kind, which then counts as no match.
    const auto* other = dynamic_cast<const ApiErrorNode*>(target.Node());
    return other && other->code_ == code_;
  }

 private:
  std::string code_;
};

// Decodes padded base64 four characters at a time, each giving six bits of a 24-bit number. "TWFu"
// gives 19, 22, 5 and 46, so n is 0x4D616E and the output is "Man". Empty input decodes to an
// empty string without an error.
std::pair<std::string, mirro::Error> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded text is refused here, which also lets the loop read four characters per step without
  // running past the end. The position reported is the length of the text.
  if (text.size() % 4 != 0)
    return {"", mirro::Error::New("illegal base64 data at input byte " + std::to_string(text.size()))};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Anywhere else "="
      // falls through to value(), which gives -1 and so an error.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(c);
      // The test of pad refuses a character that follows padding: "TQ=A" fails at byte 3.
      if (v[k] < 0 || pad) return {"", mirro::Error::New("illegal base64 data at input byte " + std::to_string(i + k))};
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // Each padding character drops one output byte. "TQ==" has pad 2 and n 0x4D0000, so only "M"
    // is written.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return {out, {}};
}

// Inflates a gzip stream held in memory through a fixed buffer, appending each filled part to the
// result. Once inflateInit2 has succeeded, each way out must pass inflateEnd, which releases
// zlib's state.
std::pair<std::string, mirro::Error> Gunzip(const std::string& data) {
  // Zeroed fields give zlib null allocator pointers, which make it use its default allocators.
  z_stream zs{};
  // 16 + window bits: expect a gzip header.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {"", mirro::Error::New("gzip: cannot start decompression")};
  // zlib's input pointer is not const by default, hence the cast; inflate reads the input without
  // changing it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // A full output buffer means more may be waiting even when the input is used up, so the loop
  // goes on in that case too. An output of 40000 bytes takes passes of 16384, 16384 and 7232
  // bytes.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty input ends here as well: inflate can make no progress and returns Z_BUF_ERROR, which
    // is neither accepted code.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string why = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return {"", mirro::Error::New("gzip: " + why)};
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  // The input ran out before the end of the stream, so the partial output is dropped.
  if (rc != Z_STREAM_END) return {"", mirro::Error::New("unexpected EOF")};
  return {out, {}};
}

// One typed operation: run through the strict middlewares, its answer
// written through the operation's own visit, any other answer refused.
template <class Answer, class Request>
void Serve(StrictServerInterface& ssi, const std::vector<StrictMiddlewareFunc>& middlewares,
           const StrictHTTPServerOptions& options, const char* name,
           Result (StrictServerInterface::*call)(const context::Context&, const Request&),
           mirro::Error (Answer::*visit)(http::ResponseWriter&) const, http::ResponseWriter& w, http::Request& r,
           std::any request) {
  // The innermost handler unpacks the request and calls the operation. The any_cast throws
  // std::bad_any_cast if a middleware passes on a request of another type. The captured reference
  // to ssi is good only while Serve runs, so a middleware must not keep the handler for later.
  StrictHandlerFunc handler = [&ssi, call](const context::Context& ctx, http::ResponseWriter&, http::Request&,
                                           const std::any& req) {
    return (ssi.*call)(ctx, std::any_cast<const Request&>(req));
  };
  // Each pass wraps the handler built so far, so with the list {a, b} the call order is b, a,
  // operation.
  for (const auto& mw : middlewares) handler = mw(handler, name);
  auto [response, err] = handler(r.ctx, w, r, request);
  // The error is looked at first, so an answer returned along with one is ignored.
  if (err) return options.ResponseErrorHandlerFunc(w, r, err);
  // Neither an answer nor an error leaves the response untouched, which lets a middleware that has
  // written to w itself return null.
  if (!response) return;
  const auto* answer = dynamic_cast<const Answer*>(response.get());
  if (!answer) {
    const auto& other = *response;
    // typeid on a reference to a polymorphic object names its dynamic type, so the message shows
    // the class that was actually returned.
    return options.ResponseErrorHandlerFunc(w, r, Errorf("unexpected response type: %s", typeid(other).name()));
  }
  if (mirro::Error werr = (answer->*visit)(w)) options.ResponseErrorHandlerFunc(w, r, werr);
}

// Adapts the typed operations to plain HTTP handlers by handing each call to Serve with the
// matching name, operation, visit and request.
class strictHandler final : public ServerInterface {
 public:
  strictHandler(std::shared_ptr<StrictServerInterface> ssi, std::vector<StrictMiddlewareFunc> middlewares,
                StrictHTTPServerOptions options)
      : ssi_(std::move(ssi)), middlewares_(std::move(middlewares)), options_(std::move(options)) {}

  // In these handlers the name, operation, visit and request object must all belong together. The
  // compiler does not check this: Answer is deduced from the visit and Request from the operation,
  // while the request travels as std::any. A mismatched request object would compile and then
  // throw in Serve.
  void CloseSlideShow(http::ResponseWriter& w, http::Request& r) override {
    Serve(*ssi_, middlewares_, options_, "CloseSlideShow", &StrictServerInterface::CloseSlideShow,
          &CloseSlideShowResponseObject::VisitCloseSlideShowResponse, w, r, CloseSlideShowRequestObject{});
  }
  void GetSlideShow(http::ResponseWriter& w, http::Request& r) override {
    Serve(*ssi_, middlewares_, options_, "GetSlideShow", &StrictServerInterface::GetSlideShow,
          &GetSlideShowResponseObject::VisitGetSlideShowResponse, w, r, GetSlideShowRequestObject{});
  }
  void GoToNext(http::ResponseWriter& w, http::Request& r) override {
    Serve(*ssi_, middlewares_, options_, "GoToNext", &StrictServerInterface::GoToNext,
          &GoToNextResponseObject::VisitGoToNextResponse, w, r, GoToNextRequestObject{});
  }
  void GoToPrevious(http::ResponseWriter& w, http::Request& r) override {
    Serve(*ssi_, middlewares_, options_, "GoToPrevious", &StrictServerInterface::GoToPrevious,
          &GoToPreviousResponseObject::VisitGoToPreviousResponse, w, r, GoToPreviousRequestObject{});
  }
  void HealthCheck(http::ResponseWriter& w, http::Request& r) override {
    Serve(*ssi_, middlewares_, options_, "HealthCheck", &StrictServerInterface::HealthCheck,
          &HealthCheckResponseObject::VisitHealthCheckResponse, w, r, HealthCheckRequestObject{});
  }
  // Unlike the other operations this one reads a body, so it can fail before Serve is reached. In
  // that case neither the strict middlewares nor the operation run.
  void OpenSlideShow(http::ResponseWriter& w, http::Request& r) override {
    OpenSlideShowRequestObject request;
    auto body = std::make_shared<OpenSlideShowJSONRequestBody>();
    try {
      // Keys the record does not know are ignored. The validator has decoded
      // the body already; only a body that came past none is parsed here.
      nlohmann::json parsed;
      // An empty body makes parse throw, so it is answered as a request error; "{}" is accepted.
      if (!r.bodyJSON) parsed = nlohmann::json::parse(r.body);
      const nlohmann::json& j = r.bodyJSON ? *r.bodyJSON : parsed;
      if (!j.is_object())
        throw std::invalid_argument("cannot unmarshal " + std::string(j.type_name()) + " into the request body");
      // A missing key and an explicit null both leave FilePath unset, while an empty string is
      // kept as a set value. It is up to the operation to tell them apart.
      if (auto it = j.find("filePath"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
          throw std::invalid_argument("cannot unmarshal " + std::string(it->type_name()) +
                                      " into filePath of type string");
        body->FilePath = it->get<std::string>();
      }
    } catch (const std::exception& e) {
      // Syntax errors and the type errors thrown above end up here alike. Serve stays outside the
      // try block, so an exception from the operation is not reported as a bad body.
      return options_.RequestErrorHandlerFunc(w, r, Errorf("can't decode JSON body: %w", mirro::Error::New(e.what())));
    }
    request.Body = body;
    Serve(*ssi_, middlewares_, options_, "OpenSlideShow", &StrictServerInterface::OpenSlideShow,
          &OpenSlideShowResponseObject::VisitOpenSlideShowResponse, w, r, request);
  }

 private:
  std::shared_ptr<StrictServerInterface> ssi_;
  std::vector<StrictMiddlewareFunc> middlewares_;
  StrictHTTPServerOptions options_;
};

}  // namespace

// The code stands in as the text when the message is empty, and it is stored separately in either
// case so that matching does not depend on the text.
mirro::Error Error::AsError() const {
  return mirro::Error::FromNode(std::make_shared<ApiErrorNode>(Message.empty() ? Code : Message, Code));
}

// A braced list whose items are all pairs starting with a string becomes a JSON object, not an
// array.
void to_json(nlohmann::json& j, const Error& e) { j = {{"code", e.Code}, {"message", e.Message}}; }
void to_json(nlohmann::json& j, const NotFoundJSONResponse& e) { j = {{"code", e.Code}, {"message", e.Message}}; }
void to_json(nlohmann::json& j, const SlideShowView& v) {
  j = {{"cpuArch", v.CpuArch},
       {"currentSlide", v.CurrentSlide},
       {"endSlide", v.EndSlide},
       {"filePath", v.FilePath},
       {"isFirst", v.IsFirst},
       {"isLast", v.IsLast},
       {"os", v.Os},
       {"rangeType", v.RangeType},
       {"showType", v.ShowType},
       {"startSlide", v.StartSlide},
       {"totalSlides", v.TotalSlides},
       {"windowName", v.WindowName}};
}
void to_json(nlohmann::json& j, const HealthCheck& h) {
  j = {{"isPptFileFound", h.IsPptFileFound}, {"isPptInstalled", h.IsPptInstalled}};
}

// The header must be set before the status is sent, and the body comes last. Typed records reach
// the body parameter by implicit conversion through their to_json overloads.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(JSONText(body) + "\n");
}

std::shared_ptr<ServerInterface> NewStrictHandlerWithOptions(std::shared_ptr<StrictServerInterface> ssi,
                                                             std::vector<StrictMiddlewareFunc> middlewares,
                                                             StrictHTTPServerOptions options) {
  return std::make_shared<strictHandler>(std::move(ssi), std::move(middlewares), std::move(options));
}

namespace {

// Serves one operation through the wrapper's middlewares, built around the
// operation's plain handler for the request.
void ServeWrapped(const ServerInterfaceWrapper& siw,
                  void (ServerInterface::*serve)(http::ResponseWriter&, http::Request&), http::ResponseWriter& w,
                  http::Request& r) {
  // The chain is rebuilt for each request, so a middleware function is itself called once per
  // request. State that must last between requests has to live outside the handler it returns.
  http::Handler handler = [si = siw.Handler, serve](http::ResponseWriter& w, http::Request& r) {
    ((*si).*serve)(w, r);
  };
  // The last middleware in the list runs first.
  for (const auto& middleware : siw.HandlerMiddlewares) handler = middleware(std::move(handler));
  handler(w, r);
}

}  // namespace

void ServerInterfaceWrapper::CloseSlideShow(http::ResponseWriter& w, http::Request& r) const {
  ServeWrapped(*this, &ServerInterface::CloseSlideShow, w, r);
}
void ServerInterfaceWrapper::GetSlideShow(http::ResponseWriter& w, http::Request& r) const {
  ServeWrapped(*this, &ServerInterface::GetSlideShow, w, r);
}
void ServerInterfaceWrapper::GoToNext(http::ResponseWriter& w, http::Request& r) const {
  ServeWrapped(*this, &ServerInterface::GoToNext, w, r);
}
void ServerInterfaceWrapper::GoToPrevious(http::ResponseWriter& w, http::Request& r) const {
  ServeWrapped(*this, &ServerInterface::GoToPrevious, w, r);
}
void ServerInterfaceWrapper::HealthCheck(http::ResponseWriter& w, http::Request& r) const {
  ServeWrapped(*this, &ServerInterface::HealthCheck, w, r);
}
void ServerInterfaceWrapper::OpenSlideShow(http::ResponseWriter& w, http::Request& r) const {
  ServeWrapped(*this, &ServerInterface::OpenSlideShow, w, r);
}

namespace {

// Each operation's route, name and the wrapper's handler that serves it, in
// one row: a route cannot be registered without the operation that serves it.
struct Operation {
  const char* method;
  const char* path;
  const char* id;
  void (ServerInterfaceWrapper::*serve)(http::ResponseWriter&, http::Request&) const;
};

// The ids repeat the names that strictHandler passes to the strict middlewares, so a rename has to
// be made in both places.
constexpr Operation kOperations[] = {
    {"GET", "/mirro/api/v1/ppt/health", "HealthCheck", &ServerInterfaceWrapper::HealthCheck},
    {"DELETE", "/mirro/api/v1/ppt/slideshows", "CloseSlideShow", &ServerInterfaceWrapper::CloseSlideShow},
    {"GET", "/mirro/api/v1/ppt/slideshows", "GetSlideShow", &ServerInterfaceWrapper::GetSlideShow},
    {"POST", "/mirro/api/v1/ppt/slideshows", "OpenSlideShow", &ServerInterfaceWrapper::OpenSlideShow},
    {"POST", "/mirro/api/v1/ppt/slideshows/action/next", "GoToNext", &ServerInterfaceWrapper::GoToNext},
    {"POST", "/mirro/api/v1/ppt/slideshows/action/previous", "GoToPrevious", &ServerInterfaceWrapper::GoToPrevious},
};

}  // namespace

// Built from the table on the first call and shared afterwards. The paths come without any
// BaseURL, which is added only at registration.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> out;
    for (const Operation& op : kOperations) out.push_back({op.method, op.path, op.id});
    return out;
  }();
  return routes;
}

http::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, RouterOptions options) {
  std::shared_ptr<http::Router> owned;
  http::Router* router = options.BaseRouter;
  // A router passed in by the caller stays the caller's to keep alive; one created here is held by
  // owned.
  if (!router) {
    owned = std::make_shared<http::Router>();
    router = owned.get();
  }
  auto wrapper = std::make_shared<ServerInterfaceWrapper>();
  wrapper->Handler = std::move(si);
  wrapper->HandlerMiddlewares = std::move(options.Middlewares);
  wrapper->ErrorHandlerFunc =
      options.ErrorHandlerFunc
          ? std::move(options.ErrorHandlerFunc)
          : [](http::ResponseWriter& w, http::Request&, const mirro::Error& err) { http::Error(w, err.Text(), 400); };
  // The lambda copies the shared wrapper and the member pointer, so the registered handler
  // outlives this function. A BaseURL of "/x" gives "/x/mirro/api/v1/ppt/health" for the first
  // row.
  for (const Operation& op : kOperations)
    router->Handle(
        op.method, options.BaseURL + op.path,
        [wrapper, serve = op.serve](http::ResponseWriter& w, http::Request& r) { ((*wrapper).*serve)(w, r); });
  http::Handler handler = router->AsHandler();
  if (!owned) return handler;
  // Capturing owned ties the new router's lifetime to the returned handler; without it the router
  // would be destroyed on return.
  return [owned, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r); };
}

// The pieces are joined before decoding because a base64 group of four may straddle two of them.
// Each failing step returns empty bytes and an error naming that step.
std::pair<std::string, mirro::Error> decodeSpec() {
  std::string joined;
  for (std::string_view piece : EmbeddedSpecPieces()) joined += piece;
  auto [zipped, err] = Base64Decode(joined);
  if (err) return {"", Errorf("error base64 decoding spec: %w", err)};
  auto [bytes, zerr] = Gunzip(zipped);
  if (zerr) return {"", Errorf("error decompressing spec: %w", zerr)};
  return {bytes, {}};
}

// A function-local static is initialized once, even with concurrent callers, and is ready
// whichever initializer asks first. A failed decode is kept too, so later calls report the same
// error without trying again.
const std::pair<std::string, mirro::Error>& decodeSpecCached() {
  static const std::pair<std::string, mirro::Error> cached = decodeSpec();
  return cached;
}

namespace {
// Decoded when the program starts, as the document's users expect.
[[maybe_unused]] const auto& g_specAtStart = decodeSpecCached();
}  // namespace

// Only the decoded bytes are cached; the document is loaded from them anew on each call. When
// decoding failed, the pointer is null and the kept error is returned.
std::pair<std::shared_ptr<openapi::Document>, mirro::Error> GetSwagger() {
  const auto& [bytes, err] = decodeSpecCached();
  if (err) return {nullptr, err};
  // No embedded documents: any external reference is refused.
  static const std::map<std::string, std::string> embedded;
  return openapi::Load(bytes, embedded);
}

}  // namespace mirro::api
