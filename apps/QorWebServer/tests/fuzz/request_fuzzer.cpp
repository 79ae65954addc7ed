// libFuzzer harness: arbitrary bytes go through the request parser with the
// server's limits; every request it reads is processed by the controller
// with handlers that echo what they get into their replies and errors. Each
// answer must be well formed: an HTTP/1.x status line, a Content-Length
// that tells the body's size, no chunked coding, and a JSON body. A handler
// is reached only by a target whose path names its route, and a start only
// with an id that a target can name.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "HttpConnection.h"
#include "QorAppRequestController.h"
#include "QorAppWebSrv.h"

namespace http = boost::beast::http;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The path of the request being processed, a scheme and host in front of
// it and a query after it taken off.
std::string currentPath;

std::string pathOfTarget(std::string target) {
  const auto scheme = target.find("://");
  if (scheme != std::string::npos && scheme > 0 &&
      target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == scheme) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? std::string() : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

void expectRoute(const std::string& route, bool takesId = false) {
  check(currentPath == route || (takesId && currentPath.rfind(route + "/", 0) == 0));
}

void echoHandlers(QorAppWebSrv& server) {
  server.setPipelineStartHandler([](const QorAppPipelineConfig& config) {
    expectRoute("/pipeline/start");
    const std::string& id = config.pipelineId;
    check(!id.empty() && id.size() <= 256 && id.find('/') == std::string::npos);
    for (const unsigned char c : id) check(c >= 0x20 && c != 0x7F);
    return config.pipelineParams.empty() ? Error() : Error(400, config.pipelineId + config.pipelineParams);
  });
  server.setPipelineStopHandler([](const QorAppPipelineId& id) {
    expectRoute("/pipeline/stop");
    return Error(404, id.pipelineId);
  });
  server.setPipelinesStopHandler([] {
    expectRoute("/pipelines/stop");
    return Error();
  });
  server.setPipelinesStatusHandler([](std::vector<QorAppPipelineStatus>& list) {
    expectRoute("/pipelines/status");
    list.resize(2);
    list[0].pipelineId = "a";
    return Error();
  });
  // Target bytes reach the JSON writer, which refuses what is not UTF-8.
  server.setPipelineStatusHandler([](QorAppPipelineStatus& status) {
    expectRoute("/pipeline/status", true);
    status.pipelineParameters = status.pipelineId;
    return status.pipelineId.size() % 2 ? Error(404, status.pipelineId) : Error();
  });
  server.setPipelineDeleteHandler([](const QorAppPipelineId& id) {
    check(currentPath.rfind("/pipeline/", 0) == 0);
    return Error(404, id.pipelineId);
  });
  server.setInfoAppHandler([](QorAppInfoApp& info) {
    expectRoute("/info/app");
    info = {"Corvant", "v"};
    return Error();
  });
  server.setSourceNdiHandler([](std::vector<QorAppSourceNdi>& list) {
    list = {{"n", "a"}};
    return Error();
  });
  server.setSourceWindowHandler([](std::vector<QorAppSourceWindow>& list) {
    list = {{"1", 2, 3, "x", "\"t\\"}};
    return Error();
  });
  server.setSourceDeviceHandler([](std::vector<QorAppSourceDevice>& list) {
    list = {{"n", "video", "m", "i", "u", {}, "1", {}, "true"}};
    return Error();
  });
  server.setPipelineMetricsHandler([](QorAppPipelineMetrics& metrics) {
    expectRoute("/pipeline/metrics", true);
    metrics.statistics = {metrics.pipelineId};
    return Error();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QorAppWebSrv* webServer = [] {
    auto* created = new QorAppWebSrv(1);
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
  currentPath = pathOfTarget(std::string(request.target()));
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
  return 0;
}
