// The adapter between the routes and the typed operations, without a network.

#include "internal/api/mirro/api.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirro;

// Answers every operation with what the test gives it, and notes which
// operation ran.
class Scripted final : public api::StrictServerInterface {
 public:
  std::shared_ptr<const api::ResponseObject> answer;
  std::vector<std::string> ran;
  api::Result CloseSlideShow(const context::Context&, const api::CloseSlideShowRequestObject&) override {
    return Ran("CloseSlideShow");
  }
  api::Result GetSlideShow(const context::Context&, const api::GetSlideShowRequestObject&) override {
    return Ran("GetSlideShow");
  }
  api::Result GoToNext(const context::Context&, const api::GoToNextRequestObject&) override { return Ran("GoToNext"); }
  api::Result GoToPrevious(const context::Context&, const api::GoToPreviousRequestObject&) override {
    return Ran("GoToPrevious");
  }
  api::Result HealthCheck(const context::Context&, const api::HealthCheckRequestObject&) override {
    return Ran("HealthCheck");
  }
  api::Result OpenSlideShow(const context::Context&, const api::OpenSlideShowRequestObject&) override {
    return Ran("OpenSlideShow");
  }

 private:
  api::Result Ran(const char* operation) {
    ran.push_back(operation);
    return {answer, {}};
  }
};

http::BufferedResponse Serve(const http::Handler& h, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.path = r.routePath = r.target = path;
  http::BufferedResponse w;
  h(w, r);
  return w;
}

// Each route wraps its operation in the router options' middlewares, the
// last in the list outermost, and writes an answer only through the visit
// of its own operation: an answer meant for another is refused.
TEST(Adapter, RoutesWrapTheirOperationAndTakeOnlyTheirOwnAnswers) {
  auto ssi = std::make_shared<Scripted>();
  api::StrictHTTPServerOptions options;
  options.RequestErrorHandlerFunc = [](http::ResponseWriter& w, http::Request&, const Error& err) {
    http::Error(w, err.Text(), 400);
  };
  options.ResponseErrorHandlerFunc = [](http::ResponseWriter& w, http::Request&, const Error& err) {
    http::Error(w, err.Text(), 500);
  };
  api::RouterOptions ro;
  auto mark = [](std::string name) -> http::Middleware {
    return [name](http::Handler next) -> http::Handler {
      return [name, next](http::ResponseWriter& w, http::Request& r) {
        w.Headers().Add("X-Order", name);
        next(w, r);
      };
    };
  };
  ro.Middlewares = {mark("first"), mark("second")};
  const http::Handler h = api::HandlerWithOptions(api::NewStrictHandlerWithOptions(ssi, {}, options), ro);

  ssi->answer = std::make_shared<api::GoToNext204Response>();
  http::BufferedResponse w = Serve(h, "POST", "/mirro/api/v1/ppt/slideshows/action/next");
  EXPECT_EQ(w.Status(), 204);
  std::vector<std::string> order;
  for (const auto& [name, value] : w.Head().Fields())
    if (name == "X-Order") order.emplace_back(value);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));

  w = Serve(h, "POST", "/mirro/api/v1/ppt/slideshows/action/previous");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_NE(w.Body().find("unexpected response type: "), std::string::npos) << w.Body();

  ssi->answer = std::make_shared<api::HealthCheck200JSONResponse>(api::HealthCheck{true, true});
  w = Serve(h, "GET", "/mirro/api/v1/ppt/health");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"isPptFileFound\":true,\"isPptInstalled\":true}\n");

  ssi->answer = nullptr;
  w = Serve(h, "GET", "/mirro/api/v1/ppt/slideshows");
  EXPECT_FALSE(w.Written()) << "no answer writes nothing";
}

// Every route the API document declares is served, by the operation the
// document names for it and by no other.
TEST(Adapter, EveryDeclaredRouteRunsItsOwnOperation) {
  auto [doc, err] = api::GetSwagger();
  ASSERT_FALSE(err) << err.Text();
  const auto declared = openapi::Operations(*doc);
  ASSERT_FALSE(declared.empty());
  auto ssi = std::make_shared<Scripted>();
  const http::Handler h = api::HandlerWithOptions(api::NewStrictHandlerWithOptions(ssi, {}, {}), {});
  for (const auto& op : declared) {
    SCOPED_TRACE(op.method + " " + op.path);
    ssi->ran.clear();
    http::Request r;
    r.method = op.method;
    r.path = r.routePath = r.target = op.path;
    // The one body the API takes, for the one operation that reads one.
    r.body = "{}";
    http::BufferedResponse w;
    h(w, r);
    EXPECT_EQ(ssi->ran, std::vector<std::string>{op.id});
  }
}

}  // namespace
