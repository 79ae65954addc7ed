// libFuzzer harness: arbitrary bytes go through the request parser with the
// server's limits; every request it reads is processed by the controller
// with handlers that echo what they get into their replies and errors. Each
// answer must be well formed: an HTTP/1.x status line, a Content-Length
// that tells the body's size, no chunked coding, and a JSON body. A handler
// is reached only by the route that the target's route texts pick, in the
// dispatchers' order, with the id as it stands in the target; a request
// whose Host or absolute-form target names another machine, or whose Origin
// is a web page of another host, reaches none and is answered 403.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string_view>

#include "HttpConnection.h"
#include "QorAppRequestController.h"
#include "QorAppWebSrv.h"

namespace http = boost::beast::http;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The target of the request being processed, exactly as received.
std::string currentTarget;
// Whether the request must be refused before any handler.
bool mustBeRefused = false;

// A handler was reached: by a request that is served, on its route.
void reached(bool onItsRoute) { check(!mustBeRefused && onItsRoute); }

// What a Host value or an origin's authority names: this machine's
// loopback, another machine, or (a bracketed address) left undecided here.
enum class Authority { Loopback, Foreign, Undecided };
Authority authorityOf(const std::string& authority) {
  static const std::regex loopback("(localhost|127(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3})(:[0-9]*)?",
                                   std::regex::icase);
  if (std::regex_match(authority, loopback)) return Authority::Loopback;
  return authority.rfind('[', 0) == 0 ? Authority::Undecided : Authority::Foreign;
}

// Refused, served, or undecided, from the target's authority when it is in
// absolute form and from the Host and Origin fields.
Authority requestAuthority(const http::request<http::dynamic_body>& request) {
  Authority verdict = Authority::Loopback;
  auto weigh = [&](Authority one) {
    if (one == Authority::Foreign) verdict = Authority::Foreign;
    if (one == Authority::Undecided && verdict == Authority::Loopback) verdict = Authority::Undecided;
  };
  // Absolute form: a scheme (a letter, then letters, digits, "+", "-" or
  // "."), "://", then the authority up to the path, query or fragment. Read
  // by hand: a regular expression recurses once a byte over a long target.
  const std::string target(request.target());
  const auto separator = target.find("://");
  if (separator != std::string::npos && separator > 0 && std::isalpha(static_cast<unsigned char>(target[0])) &&
      target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == separator) {
    const std::string rest = target.substr(separator + 3);
    weigh(authorityOf(rest.substr(0, rest.find_first_of("/?#"))));
  }
  for (const auto& field : request) {
    const std::string value(field.value());
    if (field.name() == http::field::host && !value.empty()) weigh(authorityOf(value));
    if (field.name() != http::field::origin) continue;
    std::istringstream origins(value);
    for (std::string origin; origins >> origin;) {
      std::string lower = origin;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const std::string scheme : {"http:", "https:"}) {
        if (lower.rfind(scheme, 0) != 0) continue;
        const std::string rest = origin.substr(scheme.size());
        weigh(rest.rfind("//", 0) == 0 ? authorityOf(rest.substr(2)) : Authority::Foreign);
      }
    }
  }
  return verdict;
}

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The route a GET target names: a target whose path (all of it, or what
// follows the authority of an absolute form) begins with an id route's
// prefix takes that route; otherwise the first route text it holds.
std::string getRoute(const std::string& target) {
  std::string path = target;
  if (target.rfind('/', 0) != 0 && target.find("://") != std::string::npos) {
    const auto slash = target.find('/', target.find("://") + 3);
    path = slash == std::string::npos ? "" : target.substr(slash);
  }
  if (path.rfind("/pipeline/status/", 0) == 0) return "/pipeline/status";
  if (path.rfind("/pipeline/metrics/", 0) == 0) return "/pipeline/metrics";
  for (const char* route : {"/info/app", "/info/api", "/source/ndi", "/source/window", "/source/device",
                            "/pipelines/status", "/pipeline/status", "/statistics", "/pipeline/metrics"})
    if (holds(target, route)) return route;
  return "";
}

std::string postRoute(const std::string& target) {
  for (const char* route : {"/pipeline/start", "/pipelines/stop", "/pipeline/stop"})
    if (holds(target, route)) return route;
  return "";
}

// Everything after the first occurrence of the prefix; empty without it.
std::string idAfter(const std::string& prefix) {
  const auto at = currentTarget.find(prefix);
  return at == std::string::npos ? std::string() : currentTarget.substr(at + prefix.size());
}

void echoHandlers(QorAppWebSrv& server) {
  server.setPipelineStartHandler([](const QorAppPipelineConfig& config) {
    reached(postRoute(currentTarget) == "/pipeline/start");
    return config.pipelineParams.empty() ? Error() : Error(400, config.pipelineId + config.pipelineParams);
  });
  server.setPipelineStopHandler([](const QorAppPipelineId& id) {
    reached(postRoute(currentTarget) == "/pipeline/stop");
    return Error(404, id.pipelineId);
  });
  server.setPipelinesStopHandler([] {
    reached(postRoute(currentTarget) == "/pipelines/stop");
    return Error();
  });
  server.setPipelinesStatusHandler([](std::vector<QorAppPipelineStatus>& list) {
    reached(getRoute(currentTarget) == "/pipelines/status");
    list.resize(2);
    list[0].pipelineId = "a";
    return Error();
  });
  // Target bytes reach the JSON writer, which refuses what is not UTF-8.
  server.setPipelineStatusHandler([](QorAppPipelineStatus& status) {
    reached(getRoute(currentTarget) == "/pipeline/status" && status.pipelineId == idAfter("/pipeline/status/"));
    status.pipelineParameters = status.pipelineId;
    return status.pipelineId.size() % 2 ? Error(404, status.pipelineId) : Error();
  });
  server.setPipelineDeleteHandler([](const QorAppPipelineId& id) {
    reached(holds(currentTarget, "/pipeline/") && id.pipelineId == idAfter("/pipeline/") && !id.pipelineId.empty());
    return Error(404, id.pipelineId);
  });
  server.setInfoAppHandler([](QorAppInfoApp& info) {
    reached(getRoute(currentTarget) == "/info/app");
    info = {"Corvant", "v"};
    return Error();
  });
  server.setSourceNdiHandler([](std::vector<QorAppSourceNdi>& list) {
    reached(getRoute(currentTarget) == "/source/ndi");
    list = {{"n", "a"}};
    return Error();
  });
  server.setSourceWindowHandler([](std::vector<QorAppSourceWindow>& list) {
    reached(getRoute(currentTarget) == "/source/window");
    list = {{"1", 2, 3, "x", "\"t\\"}};
    return Error();
  });
  server.setSourceDeviceHandler([](std::vector<QorAppSourceDevice>& list) {
    reached(getRoute(currentTarget) == "/source/device");
    list = {{"n", "video", "m", "i", "u", {}, "1", {}, "true"}};
    return Error();
  });
  server.setPipelineMetricsHandler([](QorAppPipelineMetrics& metrics) {
    reached(getRoute(currentTarget) == "/pipeline/metrics" && metrics.pipelineId == idAfter("/pipeline/metrics/"));
    metrics.statistics = {metrics.pipelineId};
    return Error();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QorAppWebSrv* webServer = [] {
    auto* created = new QorAppWebSrv(1);
    // Bound to loopback, as by default: Host and Origin are checked.
    created->setListenAddress("127.0.0.1", 0);
    echoHandlers(*created);
    return created;
  }();
  static boost::asio::io_context io;

  http::request_parser<http::dynamic_body> parser;
  parser.header_limit(HttpConnection::headerLimit);
  parser.body_limit(HttpConnection::bodyLimit);
  parser.eager(true);
  boost::beast::error_code error;
  boost::asio::const_buffer input(data, size);
  while (input.size() > 0 && !parser.is_done()) {
    const size_t used = parser.put(input, error);
    input += used;
    if (error || used == 0) break;
  }
  if (!error && !parser.is_done() && parser.got_some()) parser.put_eof(error);
  if (error || !parser.is_done()) return 0;

  auto request = parser.release();
  currentTarget = std::string(request.target());
  const http::verb method = request.method();
  const Authority authority = requestAuthority(request);
  mustBeRefused = authority == Authority::Foreign;
  auto controller = std::make_shared<QorAppRequestController>(boost::asio::ip::tcp::socket(io), webServer);
  const auto& response = controller->respond(std::move(request));

  std::ostringstream wire;
  wire << response;
  const std::string text = wire.str();
  check(text.rfind("HTTP/1.1 ", 0) == 0 || text.rfind("HTTP/1.0 ", 0) == 0);
  const auto headEnd = text.find("\r\n\r\n");
  check(headEnd != std::string::npos);
  const std::string body = text.substr(headEnd + 4);
  check(response[http::field::content_length] == std::to_string(body.size()));
  check(response.find(http::field::transfer_encoding) == response.end());
  if (!body.empty()) check(nlohmann::json::accept(body));
  if (response.result_int() != 200) {
    const auto json = nlohmann::json::parse(body);
    check(json.at("error").at("code") == std::to_string(response.result_int()));
    check(json.at("error").at("message").is_string());
  }
  // 403 is the refusal's alone.
  if (authority != Authority::Undecided) check((response.result_int() == 403) == mustBeRefused);
  if (response.result_int() == 403) return 0;
  // A GET or POST target without a route text, and only such a target, is
  // answered as no operation.
  if (method == http::verb::get || method == http::verb::post) {
    const bool routed = !(method == http::verb::get ? getRoute(currentTarget) : postRoute(currentTarget)).empty();
    const bool noOperation = response.result_int() == 404 && nlohmann::json::parse(body).at("error").at("message") ==
                                                                 "requested operation doesn't exist";
    check(routed != noOperation);
  }
  return 0;
}
