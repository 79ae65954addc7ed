// Every route and answer form on the wire, read by a raw-socket client:
// status line, field names in order, and body bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "HttpConnection.h"
#include "QorAppRequestController.h"
#include "QorVersion.h"
#include "WebServerFixture.h"

namespace {

using Names = std::vector<std::string>;

// Names are compared as a whole list, so a missing, additional or moved field fails the row just
// as a wrong name does.
const Names routeFields{"Connection",
                        "Server",
                        "Content-Type",
                        "Access-Control-Allow-Origin",
                        "Access-Control-Allow-Credentials",
                        "Access-Control-Allow-Methods",
                        "Access-Control-Allow-Headers",
                        "Content-Length"};
// Drops the first name, Connection, which answers to HTTP/1.0 do not carry; the other seven keep
// their order. It copies from routeFields, which therefore has to be defined above it.
const Names routeFields10(routeFields.begin() + 1, routeFields.end());
// Answers given without reaching a route, such as an unknown target, an unknown method or a
// refused Host or Origin, have no Access-Control fields.
const Names bareFields{"Connection", "Server", "Content-Type", "Content-Length"};
const Names bareFields10{"Server", "Content-Type", "Content-Length"};
// The same eight names as routeFields, but with Content-Type behind the Access-Control fields, so
// the statistics answer needs a list of its own.
const Names statisticsFields{"Connection",
                             "Server",
                             "Access-Control-Allow-Origin",
                             "Access-Control-Allow-Credentials",
                             "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers",
                             "Content-Type",
                             "Content-Length"};

// The six-line error body, spelt out here independently of the server.
std::string errorBody(int code, const std::string& jsonMessage) {
  // The message goes in as it is, so callers pass it already escaped for JSON: a quote in the text
  // has to arrive here as a backslash and a quote.
  return "{\r\n\"error\": {\r\n \"code\":\"" + std::to_string(code) + "\",\r\n \"message\": \"" + jsonMessage +
         "\"\r\n }\r\n}\r\n";
}

// Written out instead of built with errorBody, which makes it a second, separate statement of the
// layout; its length is checked against 72 at the end of the route test.
const std::string pipelineNotFound =
    "{\r\n\"error\": {\r\n \"code\":\"404\",\r\n \"message\": \"Pipeline not found\"\r\n }\r\n}\r\n";

// One request and the whole of its expected answer. The call is written as the handler's name, a
// colon and what it was given, with a bar between id and parameters for a start: "start:ok|--x y".
struct Row {
  std::string name;
  std::string request;
  std::string statusLine;
  Names fields;
  std::string body;
  std::string call;  // what the stub handlers were asked, "" for none
};

// Checks that hold for every answer: the length field tells the body's
// size, and an error body is JSON whose code is the status.
void expectWellFormed(const qortest::RawHttpReply& reply) {
  EXPECT_TRUE(reply.closed) << "the server did not close the connection";
  EXPECT_EQ(reply.field("Content-Length"), std::to_string(reply.body.size()));
  // The answer has to state its length and must not be sent in chunks.
  EXPECT_EQ(reply.field("Transfer-Encoding"), "");
  // "HTTP/1.1 " and "HTTP/1.0 " are both nine characters long, so the three characters from index
  // 9 are the code: "404" in "HTTP/1.1 404 Not Found".
  const auto status = reply.statusLine.substr(9, 3);
  if (status != "200") {
    // The last argument turns the parser's exceptions off; bad JSON then gives a discarded value,
    // which the next line can report together with the body.
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "error body is not JSON: " << reply.body;
    EXPECT_EQ(json["error"]["code"], status);
    EXPECT_TRUE(json["error"]["message"].is_string());
  }
}

// Each row's request on its own connection: its answer, and the one call
// of the stub handlers it made (or none).
void expectRows(const std::vector<Row>& rows, const StubApi& api, int port) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows run one after another, each reading its answer before the next is sent, so the growth
    // of the call list from here on belongs to this row alone.
    const size_t callsBefore = api.calls().size();
    const auto reply = qortest::rawHttpExchange(port, row.request);
    EXPECT_EQ(reply.statusLine, row.statusLine);
    EXPECT_EQ(reply.fieldNames(), row.fields);
    EXPECT_EQ(reply.body, row.body);
    expectWellFormed(reply);
    const auto calls = api.calls();
    if (row.call.empty()) {
      EXPECT_EQ(calls.size(), callsBefore);
    } else {
      // Has to stop here when the count is wrong, since back() on an empty list is undefined. It
      // leaves the function, so the rows after this one are not tried.
      ASSERT_EQ(calls.size(), callsBefore + 1);
      EXPECT_EQ(calls.back(), row.call);
    }
  }
}

}  // namespace

TEST_F(WebServerTest, EveryRouteAndAnswerForm) {
  startServer();
  // The version is asked for at run time, so a new version number needs no change in the expected
  // body.
  const std::string info = R"({"name":"Corvant","version":")" + korr::qor::qorapp::getVersionString() + R"("})";
  // The expected status bodies come from the same JSON writer that the server uses. These rows
  // therefore check which record is answered, not how a record is written.
  const std::string known = toJsonText(StubApi::knownStatus("known"));
  const std::string all = toJsonText(std::vector{StubApi::knownStatus("a"), StubApi::knownStatus("known")});
  const std::string notRegistered = "Path '/statistics' has not been registered";
  const std::string ok = "HTTP/1.1 200 OK", notFound = "HTTP/1.1 404 Not Found", bad = "HTTP/1.1 400 Bad Request";
  const std::string noOperation = errorBody(404, "requested operation doesn't exist");
  const std::string unknownType = errorBody(400, "Unknown request type");

  // Matching works by containment in a fixed order, so rows that hold two route texts pin that
  // order down: changing it in the server changes which handler is called. Id routes take
  // everything behind their prefix, so "/pipeline/status/known?x=1" asks for the id "known?x=1"
  // and gets 404. HEAD counts as an unknown method, and its answer carries the error body like
  // PUT's.
  const std::vector<Row> rows{
      {"info app", requestText("GET", "/info/app"), ok, routeFields, info, "info-app:"},
      {"info app with a query", requestText("GET", "/info/app?x=1"), ok, routeFields, info, "info-app:"},
      {"info app in absolute form", requestText("GET", "http://127.0.0.1:53001/info/app"), ok, routeFields, info,
       "info-app:"},
      // A route text matches wherever it stands in the target.
      {"info app by containment", requestText("GET", "/x/info/app?y"), ok, routeFields, info, "info-app:"},
      {"info app under a version prefix", requestText("GET", "/v1/info/app"), ok, routeFields, info, "info-app:"},
      {"info app with a final slash", requestText("GET", "/info/app/"), ok, routeFields, info, "info-app:"},
      {"a route text with more after it", requestText("GET", "/info/apps"), ok, routeFields, info, "info-app:"},
      {"all statuses with a final slash", requestText("GET", "/pipelines/status/"), ok, routeFields, all,
       "status-all:"},
      {"devices with a final slash", requestText("GET", "/source/device/"), ok, routeFields,
       toJsonText(StubApi::devices()), "device:"},
      // A target that holds two route texts goes to the first in the order.
      {"window and info texts: info app first", requestText("GET", "/source/window/info/app"), ok, routeFields, info,
       "info-app:"},
      {"metrics and status texts further in: status first",
       requestText("GET", "/x/pipeline/metrics/a/pipeline/status/known"), ok, routeFields, known, "status:known"},
      {"both stop texts: stop all first", requestText("POST", "/pipeline/stop/pipelines/stop"), ok, routeFields, "",
       "stop-all:"},
      {"start inside a longer path",
       requestText("POST", "/x/pipeline/start", R"({"pipelineId":"a","pipelineParams":""})"), ok, routeFields, "",
       "start:a|"},
      {"delete inside a longer path", requestText("DELETE", "/x/pipeline/known"), ok, routeFields, "", "delete:known"},
      {"delete under a version prefix", requestText("DELETE", "/v1/pipeline/x"), notFound, routeFields,
       pipelineNotFound, "delete:x"},
      {"statistics inside a longer path", requestText("GET", "/x/statistics"), "HTTP/1.1 503 Service Unavailable",
       statisticsFields, errorBody(503, notRegistered), ""},
      {"status in absolute form", requestText("GET", "HTTP://127.0.0.1/pipeline/status/known"), ok, routeFields, known,
       "status:known"},
      {"an id route without its slash before more", requestText("GET", "/pipeline/statusknown"), notFound, routeFields,
       pipelineNotFound, "status:"},
      // A target that begins with an id route's prefix names the pipeline
      // by all that follows, route texts in it or not.
      {"an id that ends in a route text", requestText("GET", "/pipeline/status/x/info/app"), notFound, routeFields,
       pipelineNotFound, "status:x/info/app"},
      {"an id that ends in a route text, in absolute form",
       requestText("GET", "http://127.0.0.1:53001/pipeline/status/x/info/app"), notFound, routeFields, pipelineNotFound,
       "status:x/info/app"},
      {"an id that holds a route text", requestText("GET", "/pipeline/metrics/x/pipeline/status/known"), notFound,
       routeFields, pipelineNotFound, "metrics:x/pipeline/status/known"},
      {"an id that holds the statistics text", requestText("GET", "/pipeline/status/statistics"), notFound, routeFields,
       pipelineNotFound, "status:statistics"},
      {"info api answered without its handler", requestText("GET", "/info/api"), ok, routeFields,
       R"({"name":"QorApp Web API","version":"1.0"})", ""},
      {"ndi sources", requestText("GET", "/source/ndi"), ok, routeFields,
       R"j([{"name":"HOST (Camera)","address":"127.0.0.1:5961"}])j", "ndi:"},
      {"windows", requestText("GET", "/source/window"), ok, routeFields,
       R"([{"id":"4242","application":"notes.exe","label":"Say \"hi\"","width":640,"height":480},)"
       R"({"id":"-7","application":"unknown","label":"","width":0,"height":0}])",
       "window:"},
      {"devices", requestText("GET", "/source/device"), ok, routeFields,
       R"([{"name":"Cam","type":"video","module":"ks","id":"dev\\0"},)"
       R"({"name":"Screen","type":"monitor","module":"d3d11","id":"mon0","idx":"0","width":"1920",)"
       R"("height":"1080","hdr":"false","uid":"uid-1"}])",
       "device:"},
      {"all statuses", requestText("GET", "/pipelines/status"), ok, routeFields, all, "status-all:"},
      {"one status", requestText("GET", "/pipeline/status/known"), ok, routeFields, known, "status:known"},
      {"status of an unknown id: 72 bytes", requestText("GET", "/pipeline/status/nope"), notFound, routeFields,
       pipelineNotFound, "status:nope"},
      {"status without the slash asks for the empty id", requestText("GET", "/pipeline/status"), notFound, routeFields,
       pipelineNotFound, "status:"},
      {"the id takes the query along", requestText("GET", "/pipeline/status/known?x=1"), notFound, routeFields,
       pipelineNotFound, "status:known?x=1"},
      {"metrics", requestText("GET", "/pipeline/metrics/known"), ok, routeFields,
       R"({"pipelineId":"known","statistics":[]})", "metrics:known"},
      {"statistics have no handler", requestText("GET", "/statistics"), "HTTP/1.1 503 Service Unavailable",
       statisticsFields, errorBody(503, notRegistered), ""},
      {"statistics with a query", requestText("GET", "/statistics?all"), "HTTP/1.1 503 Service Unavailable",
       statisticsFields, errorBody(503, notRegistered), ""},
      {"unknown target", requestText("GET", "/nothing"), notFound, bareFields, noOperation, ""},
      {"start", requestText("POST", "/pipeline/start", R"({"pipelineId":"ok","pipelineParams":"--x y"})"), ok,
       routeFields, "", "start:ok|--x y"},
      {"start refused by its handler",
       requestText("POST", "/pipeline/start", R"({"pipelineId":"bad","pipelineParams":""})"), bad, routeFields,
       errorBody(400, "Invalid pipeline arguments"), "start:bad|"},
      {"stop all", requestText("POST", "/pipelines/stop"), ok, routeFields, "", "stop-all:"},
      {"stop", requestText("POST", "/pipeline/stop", R"({"pipelineId":"known"})"), ok, routeFields, "", "stop:known"},
      {"stop of an unknown id", requestText("POST", "/pipeline/stop", R"({"pipelineId":"x"})"), notFound, routeFields,
       pipelineNotFound, "stop:x"},
      {"unknown post target", requestText("POST", "/pipeline/go", "{}"), notFound, bareFields, noOperation, ""},
      {"delete", requestText("DELETE", "/pipeline/known"), ok, routeFields, "", "delete:known"},
      {"delete without id", requestText("DELETE", "/pipeline/"), bad, routeFields,
       errorBody(400, "PipelineId is empty"), ""},
      {"delete takes both segments as the id", requestText("DELETE", "/pipeline/a/b"), notFound, routeFields,
       pipelineNotFound, "delete:a/b"},
      {"delete elsewhere", requestText("DELETE", "/pipelines"), notFound, bareFields, noOperation, ""},
      {"options on any target", requestText("OPTIONS", "/anything"), ok, routeFields, "", ""},
      {"put", requestText("PUT", "/pipeline/start", "{}"), bad, bareFields, unknownType, ""},
      {"head", requestText("HEAD", "/info/app"), bad, bareFields, unknownType, ""},
      {"a method of no standard", requestText("BREW", "/info/app"), bad, bareFields, unknownType, ""},
      {"HTTP/1.0 has no Connection field", requestText("GET", "/info/app", "", "HTTP/1.0"), "HTTP/1.0 200 OK",
       routeFields10, info, "info-app:"},
      {"HTTP/1.0 not found", requestText("GET", "/nothing", "", "HTTP/1.0"), "HTTP/1.0 404 Not Found", bareFields10,
       noOperation, ""},
  };

  // Runs the table against the one server started above, so the rows also show that no request
  // disturbs those after it.
  expectRows(rows, api, port);
  // The fixed field values, once.
  const auto reply = exchange(requestText("OPTIONS", "/"));
  // The rows compare field names only; the values are the same from route to route apart from
  // Content-Type on statistics, so one reply is enough for them.
  EXPECT_EQ(reply.field("Connection"), "close");
  EXPECT_EQ(reply.field("Server"), "Qor");
  EXPECT_EQ(reply.field("Content-Type"), "application/json");
  EXPECT_EQ(reply.field("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.field("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(reply.field("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, DELETE");
  EXPECT_EQ(reply.field("Access-Control-Allow-Headers"), "Origin, Accept, Folder-Name, Content-Type");
  EXPECT_EQ(reply.field("Content-Length"), "0");
  // The statistics route labels its answer text/html, even though the 503 body it carries here is
  // JSON.
  EXPECT_EQ(exchange(requestText("GET", "/statistics")).field("Content-Type"), "text/html");
  EXPECT_EQ(pipelineNotFound.size(), 72u);
}

TEST_F(WebServerTest, EmptySlotsAnswer503WithTheirPath) {
  // Set up by hand, without installing the stub handlers, so that the handler slots stay empty.
  server = std::make_unique<QorAppWebSrv>(5);
  server->setListenAddress("127.0.0.1", uint16_t(qortest::freeLoopbackPort()));
  server->start();
  // The server listens from its own thread, and the port reads 0 until it does. Connecting before
  // that would fail.
  ASSERT_TRUE(qortest::waitUntil([&] { return server->getListeningPort() != 0; }));
  // The server moves on to another port when the one asked for is in use, so the fixture's port is
  // taken from the server and not from the number passed in.
  port = server->getListeningPort();

  // The path in the message is the route's text without the id: a request for "/pipeline/status/a"
  // is answered with '/pipeline/status'.
  const std::vector<std::pair<std::string, std::string>> rows{
      {requestText("POST", "/pipeline/start", R"({"pipelineId":"a","pipelineParams":"b"})"), "/pipeline/start"},
      {requestText("POST", "/pipeline/stop", R"({"pipelineId":"a"})"), "/pipeline/stop"},
      {requestText("POST", "/pipelines/stop"), "/pipelines/stop"},
      {requestText("GET", "/pipelines/status"), "/pipelines/status"},
      {requestText("GET", "/pipeline/status/a"), "/pipeline/status"},
      {requestText("GET", "/info/app"), "/info/app"},
      {requestText("GET", "/source/ndi"), "/source/ndi"},
      {requestText("GET", "/source/window"), "/source/window"},
      {requestText("GET", "/source/device"), "/source/device"},
      {requestText("GET", "/statistics"), "/statistics"},
      {requestText("GET", "/pipeline/metrics/a"), "/pipeline/metrics"},
  };
  for (const auto& [request, path] : rows) {
    SCOPED_TRACE(path);
    const auto reply = exchange(request);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(reply.body, errorBody(503, "Path '" + path + "' has not been registered"));
  }
  // Kept out of the table because this message has another form: it adds the word delete and shows
  // the id as a placeholder.
  const auto removal = exchange(requestText("DELETE", "/pipeline/a"));
  EXPECT_EQ(removal.body, errorBody(503, "Path delete '/pipeline/{pipelineId}' has not been registered"));
  // The API information needs no handler at all.
  EXPECT_EQ(exchange(requestText("GET", "/info/api")).statusLine, "HTTP/1.1 200 OK");
}

// What a handler throws, or a reply the JSON writer refuses, is answered
// 500 with the error body; the server goes on serving.
TEST_F(WebServerTest, FailuresInsideProcessingAnswer500) {
  // The function sets handlers on the server in place of the stub ones, each failing in a way of
  // its own.
  startServer([](QorAppWebSrv& server) {
    // The text has a quote, which must be escaped to keep the error body valid JSON, and a byte
    // that is not UTF-8, which must be replaced.
    server.setInfoAppHandler([](QorAppInfoApp&) -> Error { throw std::runtime_error("broken \"here\" \xff"); });
    // An int is no std::exception and has no text to pass on, so the answer falls back to "Unknown
    // error".
    server.setSourceNdiHandler([](std::vector<QorAppSourceNdi>&) -> Error { throw 42; });
    // This handler succeeds; the failure comes later, when its list is turned into JSON and the
    // title ends in the middle of a character.
    server.setSourceWindowHandler([](std::vector<QorAppSourceWindow>& list) {
      list = {{"1", 1, 1, "app", "title \xc3"}};
      return Error();
    });
    // A status code has at most three digits, and the HTTP library throws for a larger number. The
    // handler's own message is lost, and the library's text is answered with 500.
    server.setPipelineStatusHandler([](QorAppPipelineStatus&) { return Error(1000, "no such status"); });
  });
  // Messages stand here in their escaped form, as errorBody expects them. The three bytes EF BF BD
  // are U+FFFD, the replacement for the single byte 0xFF.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"/info/app", "broken \\\"here\\\" \xef\xbf\xbd"},
      {"/source/ndi", "Unknown error"},
      {"/source/window", "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3"},
      {"/pipeline/status/a", "invalid status-code"},
  };
  for (const auto& [target, message] : rows) {
    SCOPED_TRACE(target);
    const auto reply = exchange(requestText("GET", target));
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
    // Even a failed route keeps its Access-Control fields, unlike an answer to a target that
    // matched no route.
    EXPECT_EQ(reply.fieldNames(), routeFields);
    EXPECT_EQ(reply.body, errorBody(500, message));
    expectWellFormed(reply);
  }
  EXPECT_EQ(exchange(requestText("GET", "/info/api")).statusLine, "HTTP/1.1 200 OK");
}

// Request bodies of POST /pipeline/start: each refusal carries the JSON
// library's text and calls no handler; every error body is JSON.
TEST_F(WebServerTest, StartBodies) {
  startServer();
  // The start and the end of a message are given apart, so the parser's text between them is left
  // open. An empty end matches any message.
  struct Body {
    std::string name, body, statusLine, messageStart, messageEnd, call;
  };
  const std::string refused = "HTTP/1.1 400 Bad Request";
  const std::vector<Body> rows{
      {"empty", "", refused, "[json.exception.parse_error.101] parse error at line 1, column 1:",
       "unexpected end of input; expected '[', '{', or a literal", ""},
      {"array", "[]", refused, "[json.exception.type_error.304] cannot use at() with array", "", ""},
      {"number id", R"({"pipelineId":5,"pipelineParams":"x"})", refused,
       "[json.exception.type_error.302] type must be string, but is number", "", ""},
      {"missing key", R"({"pipelineId":"a"})", refused,
       "[json.exception.out_of_range.403] key 'pipelineParams' not found", "", ""},
      {"trailing garbage", R"({"pipelineId":"a","pipelineParams":"b"} x)", refused, "[json.exception.parse_error.101]",
       "expected end of input", ""},
      {"invalid UTF-8", "{\"pipelineId\":\"\xff\",\"pipelineParams\":\"b\"}", refused,
       "[json.exception.parse_error.101]", "\xef\xbf\xbd'", ""},
      {"quote in the parser's text", "{\"pipelineId\":\"a\" \"b\"}", refused, "[json.exception.parse_error.101]", "",
       ""},
      {"duplicate keys: the last counts", R"({"pipelineId":"a","pipelineParams":"b","pipelineId":"dup"})",
       "HTTP/1.1 200 OK", "", "", "start:dup|b"},
      {"other members are ignored", R"({"pipelineId":"a","pipelineParams":"b","more":[1]})", "HTTP/1.1 200 OK", "", "",
       "start:a|b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t callsBefore = api.calls().size();
    const auto reply = exchange(requestText("POST", "/pipeline/start", row.body));
    EXPECT_EQ(reply.statusLine, row.statusLine);
    expectWellFormed(reply);
    if (row.statusLine == refused) {
      // Parsing undoes the escapes, so the rows hold the library's text as it was before it went
      // into the error body.
      const auto message = nlohmann::json::parse(reply.body)["error"]["message"].get<std::string>();
      // A search from the back that may begin no later than position 0 finds the text only at the
      // very start, so this is a prefix check.
      EXPECT_EQ(message.rfind(row.messageStart, 0), 0u) << message;
      // The size is checked first because the subtraction below is unsigned and would wrap for a
      // message shorter than its expected end. With "expected end of input", 21 characters, a
      // message of 100 is compared from index 79.
      EXPECT_TRUE(message.size() >= row.messageEnd.size() &&
                  message.compare(message.size() - row.messageEnd.size(), std::string::npos, row.messageEnd) == 0)
          << message;
      EXPECT_EQ(api.calls().size(), callsBefore);
    } else {
      // The handler runs before the answer is sent, so its call is on the list by the time the
      // reply has been read.
      ASSERT_EQ(api.calls().size(), callsBefore + 1);
      EXPECT_EQ(api.calls().back(), row.call);
    }
  }
}

// An id reaches its handler exactly as it stands in the target, escapes
// and all (the handlers try a decoded form themselves); a body's id as it
// stands in the body. No id is refused before its handler.
TEST_F(WebServerTest, IdsReachTheirHandlersAsTheyStand) {
  startServer();
  const std::string ok = "HTTP/1.1 200 OK", notFound = "HTTP/1.1 404 Not Found";
  // Builds the body with the JSON library, so that ids with a tab or a NUL are escaped properly;
  // pasted in raw, those characters would make the body invalid JSON.
  const auto start = [](const std::string& id) {
    return requestText("POST", "/pipeline/start", nlohmann::json{{"pipelineId", id}, {"pipelineParams", "p"}}.dump());
  };
  // "kn%6Fwn" decodes to "known", an id the stub knows, so the 404 proves that nothing decoded it
  // on the way. The NUL rows give their lengths because a string made from a plain literal ends at
  // the first NUL: "start:" is 6 bytes, the id 3 and "|p" 2, which makes 11.
  const std::vector<Row> rows{
      {"an escape", requestText("GET", "/pipeline/status/kn%6Fwn"), notFound, routeFields, pipelineNotFound,
       "status:kn%6Fwn"},
      {"a blank", requestText("GET", "/pipeline/status/my%20cam"), notFound, routeFields, pipelineNotFound,
       "status:my%20cam"},
      {"a lone percent sign", requestText("GET", "/pipeline/status/50%"), notFound, routeFields, pipelineNotFound,
       "status:50%"},
      {"a percent sign without digits", requestText("GET", "/pipeline/status/a%zz"), notFound, routeFields,
       pipelineNotFound, "status:a%zz"},
      {"a plus sign", requestText("GET", "/pipeline/status/a+b"), notFound, routeFields, pipelineNotFound,
       "status:a+b"},
      {"metrics", requestText("GET", "/pipeline/metrics/a%G0"), notFound, routeFields, pipelineNotFound,
       "metrics:a%G0"},
      {"delete", requestText("DELETE", "/pipeline/%"), notFound, routeFields, pipelineNotFound, "delete:%"},
      {"delete of an escape", requestText("DELETE", "/pipeline/kn%6Fwn"), notFound, routeFields, pipelineNotFound,
       "delete:kn%6Fwn"},
      {"stop takes the body's id literally", requestText("POST", "/pipeline/stop", R"({"pipelineId":"kn%6Fwn"})"),
       notFound, routeFields, pipelineNotFound, "stop:kn%6Fwn"},
      {"start of the empty id", start(""), ok, routeFields, "", "start:|p"},
      {"start of two segments", start("cams/one"), ok, routeFields, "", "start:cams/one|p"},
      {"start with a control character", start("a\tb"), ok, routeFields, "", "start:a\tb|p"},
      {"start with a NUL", start(std::string("a\0b", 3)), ok, routeFields, "", std::string("start:a\0b|p", 11)},
      {"start of a long id", start(std::string(4096, 'x')), ok, routeFields, "",
       "start:" + std::string(4096, 'x') + "|p"},
      {"start of a route text", start("x/info/app"), ok, routeFields, "", "start:x/info/app|p"},
  };
  expectRows(rows, api, port);
}

// A request with the given header fields in place of the usual Host.
std::string requestWithFields(const std::string& method, const std::string& target, const std::string& fields,
                              const std::string& body = "", const std::string& version = "HTTP/1.1") {
  // The fields are put in as they stand: each must bring its own line end, and with an empty text
  // the request has no Host at all.
  std::string text = method + " " + target + " " + version + "\r\n" + fields;
  // A POST states its length even when the body is empty; other methods do so only when they have
  // a body.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

namespace {

// On a loopback address the server answers what this machine's programs
// send and refuses what a web page has the browser send: a Host that names
// another machine (a name rebound to 127.0.0.1), an http or https Origin of
// another host. A target in absolute form names the host the request is
// for, whatever the Host field says, so its authority is judged in the
// same way. The refusal comes before any handler, for every method.
std::vector<Row> loopbackGuardRows() {
  const std::string info = R"({"name":"Corvant","version":")" + korr::qor::qorapp::getVersionString() + R"("})";
  const std::string ok = "HTTP/1.1 200 OK", forbidden = "HTTP/1.1 403 Forbidden";
  // Two texts tell the two checks apart. The Host is judged first: the row with both a foreign
  // Host and a foreign Origin expects this one.
  const std::string foreignHost = errorBody(403, "Host is not a loopback name or address");
  const std::string webOrigin = errorBody(403, "Origin is not a loopback origin");
  const auto get = [](const std::string& fields) { return requestWithFields("GET", "/info/app", fields); };
  // OPTIONS is answered without a handler, so it gets rows of its own to show that the refusal
  // comes before that short answer too.
  const auto options = [](const std::string& fields) { return requestWithFields("OPTIONS", "/info/app", fields); };
  const auto host = [](const std::string& name) { return "Host: " + name + "\r\n"; };
  // The Host here is a loopback one, so only the Origin can be the cause of a refusal.
  const auto origin = [](const std::string& value) { return "Host: 127.0.0.1:53001\r\nOrigin: " + value + "\r\n"; };
  // A Host that is missing or empty is let through. Where there are several, one foreign name is
  // enough for a refusal: the second Host field counts as much as the first, and so does the
  // second origin in a list separated by a blank.
  std::vector<Row> rows{
      {"HTTP/1.0 without Host", requestWithFields("GET", "/info/app", "", "", "HTTP/1.0"), "HTTP/1.0 200 OK",
       routeFields10, info, "info-app:"},
      {"HTTP/1.1 without Host", get(""), ok, routeFields, info, "info-app:"},
      {"an empty Host", get(host("")), ok, routeFields, info, "info-app:"},
      {"a foreign Host in HTTP/1.0", requestWithFields("GET", "/info/app", host("example.com"), "", "HTTP/1.0"),
       "HTTP/1.0 403 Forbidden", bareFields10, foreignHost, ""},
      {"a second Host that is foreign", get(host("127.0.0.1") + host("example.com")), forbidden, bareFields,
       foreignHost, ""},
      {"a cross-origin start of a page under its rebound name",
       requestWithFields(
           "POST", "/pipeline/start",
           "Host: attacker.example:55301\r\nOrigin: http://attacker.example\r\nContent-Type: text/plain\r\n",
           R"({"pipelineId":"a","pipelineParams":"--streaming-protocol=snapshot"})"),
       forbidden, bareFields, foreignHost, ""},
      {"a simple cross-origin start",
       requestWithFields("POST", "/pipeline/start",
                         "Host: 127.0.0.1:53001\r\nOrigin: https://example.com\r\n"
                         "Content-Type: text/plain\r\n",
                         R"({"pipelineId":"a","pipelineParams":"p"})"),
       forbidden, bareFields, webOrigin, ""},
      {"a foreign origin listed second", get(origin("http://localhost:3000 https://example.com")), forbidden,
       bareFields, webOrigin, ""},
      {"a delete from a web page", requestWithFields("DELETE", "/pipeline/known", origin("https://example.com")),
       forbidden, bareFields, webOrigin, ""},
  };
  for (const char* name :
       {"127.0.0.1", "127.0.0.1:53001", "127.1.2.3:80", "localhost", "LocalHost:3000", "[::1]", "[::1]:53001",
        "[0:0:0:0:0:0:0:1]:1", "localhost:", "[::ffff:127.0.0.1]", "[::ffff:127.1.2.3]:53001", "[::FFFF:7f00:1]"}) {
    rows.push_back({std::string("loopback Host ") + name, get(host(name)), ok, routeFields, info, "info-app:"});
    rows.push_back({std::string("OPTIONS, loopback Host ") + name, options(host(name)), ok, routeFields, "", ""});
  }
  // Near misses. A loopback name at the start of a longer one does not count, the short form
  // "127.1" is not expanded, and a port that is no number, a bracket left open or text behind the
  // bracket makes the Host foreign.
  for (const char* name : {"attacker.example:55301", "example.com", "128.0.0.1", "127.0.0.1.example.com",
                           "localhost.example.com", "127.1", "0.0.0.0", "[::2]", "[::ffff:128.0.0.1]",
                           "[::ffff:10.0.0.1]:53001", "localhost:x", "[::1", "[::1]x", "10.0.0.1:53001"}) {
    // Refusals carry no Access-Control fields, so the expected names are the bare ones.
    rows.push_back({std::string("foreign Host ") + name, get(host(name)), forbidden, bareFields, foreignHost, ""});
    rows.push_back(
        {std::string("OPTIONS, foreign Host ") + name, options(host(name)), forbidden, bareFields, foreignHost, ""});
  }
  for (const char* value : {"http://localhost:3000", "http://127.0.0.1:53001", "https://[::1]", "HTTP://LOCALHOST",
                            "http://[::ffff:127.0.0.1]:3000", "null", "file://", "app://front-end", "tauri://localhost",
                            "chrome-extension://abcdef"}) {
    rows.push_back({std::string("Origin ") + value, get(origin(value)), ok, routeFields, info, "info-app:"});
    rows.push_back({std::string("OPTIONS, Origin ") + value, options(origin(value)), ok, routeFields, "", ""});
  }
  for (const char* value : {"https://example.com", "http://attacker.example", "HTTPS://EXAMPLE.COM",
                            "http://127.0.0.1.example.com", "http://localhost.example.com:3000", "https://[::2]",
                            "http:", "http:localhost", "http://127.0.0.1/x", "http://user@127.0.0.1"}) {
    rows.push_back({std::string("Origin ") + value, get(origin(value)), forbidden, bareFields, webOrigin, ""});
    rows.push_back(
        {std::string("OPTIONS, Origin ") + value, options(origin(value)), forbidden, bareFields, webOrigin, ""});
  }
  // Sends a loopback Host along, so that the outcome depends on the authority in the target alone.
  const auto absolute = [](const std::string& method, const std::string& target, const std::string& fields = "") {
    return requestWithFields(method, target, "Host: 127.0.0.1:53001\r\n" + fields);
  };
  for (const char* authority :
       {"127.0.0.1:53001", "localhost", "HTTP://LOCALHOST:1", "[::1]:53001", "[::ffff:127.0.0.1]", "127.0.0.1?"}) {
    const std::string target = (std::string(authority).find("://") == std::string::npos ? "http://" : "") +
                               std::string(authority) + "/info/app";
    rows.push_back({"absolute form on " + target, absolute("GET", target), ok, routeFields, info, "info-app:"});
    rows.push_back({"OPTIONS, absolute form on " + target, absolute("OPTIONS", target), ok, routeFields, "", ""});
  }
  for (const char* target :
       {"http://evil.example/info/app", "HTTPS://EVIL.EXAMPLE:53001/info/app", "http://127.0.0.1.evil.example/info/app",
        "http://evil.example?/info/app", "http://evil.example#/info/app", "ws://evil.example/info/app",
        "http://user@127.0.0.1/info/app", "http:///info/app", "http://[::2]/info/app",
        "http://[::ffff:10.0.0.1]/info/app", "http://evil.example"}) {
    rows.push_back(
        {std::string("absolute form on ") + target, absolute("GET", target), forbidden, bareFields, foreignHost, ""});
    rows.push_back({std::string("OPTIONS, absolute form on ") + target, absolute("OPTIONS", target), forbidden,
                    bareFields, foreignHost, ""});
  }
  // The body is a valid start and the Host is loopback, so without the check of the target this
  // request would reach the start handler. The empty call text demands that it does not.
  rows.push_back({"a simple cross-origin start in absolute form",
                  requestWithFields("POST", "http://evil.example/pipeline/start",
                                    "Host: 127.0.0.1:53001\r\nContent-Type: text/plain\r\n",
                                    R"({"pipelineId":"a","pipelineParams":"p"})"),
                  forbidden, bareFields, foreignHost, ""});
  rows.push_back({"a delete in absolute form", absolute("DELETE", "http://evil.example/pipeline/known"), forbidden,
                  bareFields, foreignHost, ""});
  return rows;
}

}  // namespace

TEST_F(WebServerTest, LoopbackServerRefusesForeignHostsAndWebOrigins) {
  startServer();
  // The table is shared with the test for the mapped address below, so both ways of listening must
  // give identical answers.
  expectRows(loopbackGuardRows(), api, port);
}

// The IPv4-mapped form of 127.0.0.1 is a loopback address too: bound there
// the server is reached from this machine alone, and guards alike.
TEST_F(WebServerTest, MappedLoopbackServerRefusesForeignHostsAndWebOrigins) {
  {
    // Tries the address on a throwaway socket first. The zeroed port lets the system choose a free
    // one, so the bind fails over the address or the socket's IPv6 support and not over a port in
    // use.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    const bool usable = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0;
    if (probe >= 0) close(probe);
    // The skip returns from the whole test and not just from this block, so the server is not
    // started on a machine where it could not listen.
    if (!usable) GTEST_SKIP() << "no IPv4-mapped IPv6 addresses on this machine";
  }
  // Has to be set before startServer, which makes the server listen on the fixture's address.
  listenAddress = "::ffff:127.0.0.1";
  startServer();
  expectRows(loopbackGuardRows(), api, port);
}

// Bound to another address the server is reached from other machines, under
// any of the names of this one: no Host or Origin is refused there.
TEST(RequestProcessing, ServerOnEveryInterfaceRefusesNoHostOrOrigin) {
  // This server is not started: the request is handed to a controller directly on the test's
  // thread, so no port has to be opened on the machine's outer interfaces.
  QorAppWebSrv server(1);
  server.setListenAddress("0.0.0.0", 0);
  StubApi api;
  api.install(server);
  // Needed only to construct the controller's socket, and not run. It is declared before the
  // controller so that the socket is destroyed first.
  boost::asio::io_context io;
  auto controller = std::make_shared<QorAppRequestController>(boost::asio::ip::tcp::socket(io), &server);
  // The HTTP library writes versions as ten times the major number plus the minor, so 11 is
  // HTTP/1.1.
  HttpConnection::Request request{boost::beast::http::verb::get, "/info/app", 11};
  // Both fields would lead to a 403 on a loopback server, which is what gives the expected 200 its
  // meaning.
  request.set(boost::beast::http::field::host, "192.168.1.20:53001");
  request.set(boost::beast::http::field::origin, "https://example.com");
  EXPECT_EQ(controller->respond(std::move(request)).result_int(), 200u);
  EXPECT_EQ(api.calls(), std::vector<std::string>{"info-app:"});
}

// A body at the size limit with a great many keys is read in well under a
// second; an insertion-ordered reading takes a worker most of a minute for
// it (quadratic in the keys), and several minutes under a sanitizer.
TEST_F(WebServerTest, LargeBodyWithManyKeysIsReadQuickly) {
  startServer();
  std::string body = "{";
  // Fills the object with distinct keys up to about 1000 bytes below the limit. A member is short,
  // 11 bytes for "k12345":0, with its comma, so the last one cannot overrun that margin, and the
  // two real keys still fit behind it.
  for (int i = 0; body.size() < HttpConnection::bodyLimit - 1000; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  // The filler ends in a comma, so these members must follow it to make the text valid JSON. Being
  // last, they can be found only by a reader that gets through the whole object.
  body += R"("pipelineId":"many","pipelineParams":"p"})";
  // A body over the limit would not be answered, and the test would then measure the wrong thing.
  ASSERT_LE(body.size(), HttpConnection::bodyLimit);
  // Sanitizers slow the reading down several times and a loaded machine of
  // two cores several times more; the ordered reading stays far beyond both.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr auto limit = std::chrono::milliseconds(60000);
#else
  constexpr auto limit = std::chrono::milliseconds(10000);
#endif
  // The client waits well past the limit, so that a slow reading is told
  // by its time and not by a reply that never came.
  const auto reply = exchange(requestText("POST", "/pipeline/start", body), 2 * limit);
  // Stops here without an answer, because the elapsed time would then be that of the client's own
  // waiting.
  ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << "no answer within " << (2 * limit).count() << " ms";
  EXPECT_LT(reply.elapsed, limit);
  // Only an answered start has its call to look at.
  const auto calls = api.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back(), "start:many|p");
}

// Requests the parser cannot read (beyond its limits, or no HTTP/1.x) get
// no answer: the connection is closed at the read deadline without a byte,
// and the server goes on serving.
const std::map<std::string, std::string>& unreadableRequests() {
  // Built on the first call and kept until the program ends, so the reference handed out stays
  // valid. The keys serve as test parameters and must agree with the list given to the
  // instantiation below.
  static const std::map<std::string, std::string> requests{
      {"BodyOf2MiB", requestText("POST", "/pipeline/start", std::string(2 * 1024 * 1024, ' '))},
      {"HeaderOf10KiB",
       "GET /info/app HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(10 * 1024, 'x') + "\r\n\r\n"},
      // Beast 1.74 reads HTTP/1.0 and 1.1 only; 0.x never reaches processing.
      {"Http09", requestText("GET", "/info/app", "", "HTTP/0.9")},
      {"Http00", requestText("GET", "/info/app", "", "HTTP/0.0")},
      {"RequestLineWithoutVersion", "GET /info/app\r\n\r\n"},
      {"Http2", requestText("GET", "/info/app", "", "HTTP/2.0")},
  };
  return requests;
}

// Joins the server fixture with a string parameter, the key of the request to send. Each request
// thus becomes a test with its own server and its own wait for the deadline.
class UnreadableRequest : public WebServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnreadableRequest, IsClosedAtTheDeadlineUnanswered) {
  startServer();
  // at() throws for a name that is not in the map, so a misspelt parameter fails instead of
  // sending an empty request. The client waits 30 seconds, well beyond the deadline, so a close
  // can be told from the client giving up.
  const auto reply = exchange(unreadableRequests().at(GetParam()), std::chrono::milliseconds(30000));
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.raw, "");
  // Never before the five seconds from the accept; a loaded machine may
  // close it seconds late, a request read without a deadline not at all.
  EXPECT_GE(reply.elapsed, std::chrono::milliseconds(5000));
  // Five seconds for the deadline and four for a late wake-up.
  EXPECT_LT(reply.elapsed, std::chrono::milliseconds(9000));
  EXPECT_TRUE(api.calls().empty());
  EXPECT_EQ(exchange(requestText("GET", "/info/api")).statusLine, "HTTP/1.1 200 OK");
}

// The last argument names each test after its parameter. GoogleTest takes only letters, digits and
// underscores there, so the keys have to keep to these.
INSTANTIATE_TEST_SUITE_P(Requests, UnreadableRequest,
                         ::testing::Values("BodyOf2MiB", "HeaderOf10KiB", "Http09", "Http00",
                                           "RequestLineWithoutVersion", "Http2"),
                         [](const auto& info) { return info.param; });

// A request of a version below 1.0 (which a more lenient parser might let
// through) is answered as HTTP/1.1: no answer can carry a 0.x version.
TEST(RequestProcessing, VersionsBelow10AreAnsweredAs11) {
  QorAppWebSrv server(1);
  StubApi api;
  api.install(server);
  boost::asio::io_context io;
  auto controller = std::make_shared<QorAppRequestController>(boost::asio::ip::tcp::socket(io), &server);
  // Version 9 means HTTP/0.9. The request is made directly because the parser closes such a
  // connection before it reaches the controller, as the Http09 case shows.
  HttpConnection::Request request{boost::beast::http::verb::get, "/info/app", 9};
  const auto& response = controller->respond(std::move(request));
  // The number is put up to 11 and not to 10, so the answer also gets the Connection field, which
  // the HTTP/1.0 answers lack.
  EXPECT_EQ(response.version(), 11u);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response[boost::beast::http::field::connection], "close");
}
