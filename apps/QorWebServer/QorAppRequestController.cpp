#include "QorAppRequestController.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "QorAppWebSrv.h"

namespace http = boost::beast::http;

namespace {

std::string_view targetOf(const HttpConnection::Request& request) {
  const auto target = request.target();
  return {target.data(), target.size()};
}

bool holds(std::string_view target, std::string_view route) { return target.find(route) != std::string_view::npos; }

bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The text after the first occurrence of the prefix, to the end of the
// target, as received; empty when the prefix is not there.
std::string textAfter(std::string_view target, std::string_view prefix) {
  const auto at = target.find(prefix);
  return at == std::string_view::npos ? std::string() : std::string(target.substr(at + prefix.size()));
}

}  // namespace

QorAppRequestController::QorAppRequestController(boost::asio::ip::tcp::socket socket, QorAppWebSrv* server)
    : HttpConnection(std::move(socket), server) {}

std::string QorAppRequestController::errorBodyText(const Error& error) {
  const std::string message =
      nlohmann::json(error.message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\r\n\"error\": {\r\n \"code\":\"" + std::to_string(error.code) + "\",\r\n \"message\": " + message +
         "\r\n }\r\n}\r\n";
}

void QorAppRequestController::process_request() {
  // A 0.x request line parses, but no answer can carry that version: it is
  // answered as HTTP/1.1.
  const unsigned version = request.version();
  response.version(version < 10 ? 11 : version);
  response.keep_alive(false);
  switch (request.method()) {
    case http::verb::delete_:
      if (holds(targetOf(request), "/pipeline/")) {
        handle_delete();
      } else {
        handle_not_found();
      }
      break;
    case http::verb::get: handle_get(); break;
    case http::verb::post: handle_post(); break;
    case http::verb::options: handle_options(); break;
    default: handle_unknown_method(); break;
  }
}

void QorAppRequestController::answer_failure(const std::string& what) { set_common_headers(Error(500, what)); }

void QorAppRequestController::handle_get() {
  using Step = void (QorAppRequestController::*)();
  static constexpr std::pair<std::string_view, Step> routes[] = {
      {"/info/app", &QorAppRequestController::handle_info_app},
      {"/info/api", &QorAppRequestController::handle_info_api},
      {"/source/ndi", &QorAppRequestController::handle_source_ndi},
      {"/source/window", &QorAppRequestController::handle_source_window},
      {"/source/device", &QorAppRequestController::handle_source_device},
      {"/pipelines/status", &QorAppRequestController::handle_pipelines_status},
      {"/pipeline/status", &QorAppRequestController::handle_pipeline_status},
      {"/statistics", &QorAppRequestController::handle_statistics},
      {"/pipeline/metrics", &QorAppRequestController::handle_pipeline_metrics},
  };
  const std::string_view target = targetOf(request);
  // A target that begins with an id route's prefix names a pipeline by
  // what follows, whatever route text the id itself holds
  // ("/pipeline/status/x/info/app" asks for the pipeline "x/info/app").
  if (startsWith(target, kStatusPrefix)) return handle_pipeline_status();
  if (startsWith(target, kMetricsPrefix)) return handle_pipeline_metrics();
  for (const auto& [route, step] : routes) {
    if (holds(target, route)) return (this->*step)();
  }
  handle_not_found();
}

void QorAppRequestController::handle_post() {
  const std::string_view target = targetOf(request);
  if (holds(target, "/pipeline/start")) return handle_pipeline_start();
  if (holds(target, "/pipelines/stop")) return set_common_headers(server->invokePipelinesStop());
  if (holds(target, "/pipeline/stop")) return handle_pipeline_stop();
  handle_not_found();
}

void QorAppRequestController::handle_delete() {
  const QorAppPipelineId id{textAfter(targetOf(request), "/pipeline/")};
  if (id.pipelineId.empty()) return set_common_headers(Error(400, "PipelineId is empty"));
  set_common_headers(server->invokePipelineDelete(id));
}

void QorAppRequestController::handle_options() { set_common_headers(Error()); }

void QorAppRequestController::handle_unknown_method() { set_bare_error(Error(400, "Unknown request type")); }

void QorAppRequestController::handle_not_found() { set_bare_error(Error(404, "requested operation doesn't exist")); }

template <typename Record>
void QorAppRequestController::finish_with(const Error& result, const Record& record) {
  set_common_headers(result);
  if (result.code == 200) write_json_body(record);
}

template <typename Record>
void QorAppRequestController::write_json_body(const Record& record) {
  append_body(toJsonText(record));
}

template <typename Record, typename Invoke>
void QorAppRequestController::answer_with(Record record, Invoke invoke) {
  const Error result = invoke(*server, record);
  finish_with(result, record);
}

void QorAppRequestController::handle_info_app() {
  answer_with(QorAppInfoApp{}, [](QorAppWebSrv& server, auto& record) { return server.invokeInfoApp(record); });
}

void QorAppRequestController::handle_info_api() { finish_with(Error(), QorAppInfoApi{"QorApp Web API", "1.0"}); }

void QorAppRequestController::handle_source_ndi() {
  answer_with(std::vector<QorAppSourceNdi>{},
              [](QorAppWebSrv& server, auto& record) { return server.invokeSourceNdi(record); });
}

void QorAppRequestController::handle_source_window() {
  answer_with(std::vector<QorAppSourceWindow>{},
              [](QorAppWebSrv& server, auto& record) { return server.invokeSourceWindow(record); });
}

void QorAppRequestController::handle_source_device() {
  answer_with(std::vector<QorAppSourceDevice>{},
              [](QorAppWebSrv& server, auto& record) { return server.invokeSourceDevice(record); });
}

void QorAppRequestController::handle_pipelines_status() {
  answer_with(std::vector<QorAppPipelineStatus>{},
              [](QorAppWebSrv& server, auto& record) { return server.invokePipelinesStatus(record); });
}

void QorAppRequestController::handle_pipeline_status() {
  QorAppPipelineStatus status;
  status.pipelineId = textAfter(targetOf(request), kStatusPrefix);
  answer_with(std::move(status),
              [](QorAppWebSrv& server, auto& record) { return server.invokePipelineStatus(record); });
}

void QorAppRequestController::handle_statistics() {
  std::vector<std::string> list;
  set_common_headers(server->invokeStatistics(list));
  response.set(http::field::content_type, "text/html");
}

void QorAppRequestController::handle_pipeline_metrics() {
  QorAppPipelineMetrics metrics;
  metrics.pipelineId = textAfter(targetOf(request), kMetricsPrefix);
  answer_with(std::move(metrics),
              [](QorAppWebSrv& server, auto& record) { return server.invokePipelineMetrics(record); });
}

void QorAppRequestController::handle_pipeline_start() {
  QorAppPipelineConfig config;
  Error result = parsePipelineConfig(boost::beast::buffers_to_string(request.body().data()), config);
  if (result.code == 200) result = server->invokePipelineStart(config);
  set_common_headers(result);
}

void QorAppRequestController::handle_pipeline_stop() {
  QorAppPipelineId id;
  Error result = parsePipelineId(boost::beast::buffers_to_string(request.body().data()), id);
  if (result.code == 200) result = server->invokePipelineStop(id);
  set_common_headers(result);
}

void QorAppRequestController::set_common_headers(const Error& result) {
  response.result(static_cast<unsigned>(result.code));
  response.set(http::field::server, "Qor");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_credentials, "true");
  response.set(http::field::access_control_allow_methods, "OPTIONS, GET, POST, DELETE");
  response.set(http::field::access_control_allow_headers, "Origin, Accept, Folder-Name, Content-Type");
  if (result.code != 200) write_error_body(result);
}

void QorAppRequestController::set_bare_error(const Error& result) {
  response.result(static_cast<unsigned>(result.code));
  response.set(http::field::server, "Qor");
  response.set(http::field::content_type, "application/json");
  write_error_body(result);
}

void QorAppRequestController::write_error_body(const Error& result) { append_body(errorBodyText(result)); }

void QorAppRequestController::append_body(const std::string& text) {
  auto& body = response.body();
  const auto room = body.prepare(text.size());
  boost::asio::buffer_copy(room, boost::asio::buffer(text));
  body.commit(text.size());
}
