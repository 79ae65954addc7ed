#include "QorAppRequestController.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "QorAppWebSrv.h"

namespace http = boost::beast::http;

namespace {

std::string_view targetOf(const HttpConnection::Request& request) {
  const auto target = request.target();
  return {target.data(), target.size()};
}

bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

bool startsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  }
  return true;
}

// The target in origin form (path and query): a target in absolute form
// ("http://host:port/path?query") is answered as the path it carries.
std::string_view originOf(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithNoCase(target, scheme)) continue;
    const auto path = target.find_first_of("/?#", scheme.size());
    if (path == std::string_view::npos || target[path] != '/') return {};
    return target.substr(path);
  }
  return target;
}

std::string_view pathOf(std::string_view origin) { return origin.substr(0, origin.find('?')); }

// Whether the target asks for the route: its path is the route (a query
// may follow), or, for a route that takes an id, the route and a slash
// begin it. A route text further inside a target names nothing: that is
// an id, or some other resource.
bool names(std::string_view origin, std::string_view route, bool takesId = false) {
  if (pathOf(origin) == route) return true;
  return takesId && startsWith(origin, route) && origin.substr(route.size(), 1) == "/";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hexadecimal digits after it
// makes the whole text invalid. "+" stays: it is a blank only in form
// data, never in a path.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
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
      if (startsWith(originOf(targetOf(request)), "/pipeline/")) {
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
  struct Route {
    std::string_view text;
    bool takesId;
    Step step;
  };
  static constexpr Route routes[] = {
      {"/info/app", false, &QorAppRequestController::handle_info_app},
      {"/info/api", false, &QorAppRequestController::handle_info_api},
      {"/source/ndi", false, &QorAppRequestController::handle_source_ndi},
      {"/source/window", false, &QorAppRequestController::handle_source_window},
      {"/source/device", false, &QorAppRequestController::handle_source_device},
      {"/pipelines/status", false, &QorAppRequestController::handle_pipelines_status},
      {"/pipeline/status", true, &QorAppRequestController::handle_pipeline_status},
      {"/statistics", false, &QorAppRequestController::handle_statistics},
      {"/pipeline/metrics", true, &QorAppRequestController::handle_pipeline_metrics},
  };
  const std::string_view origin = originOf(targetOf(request));
  for (const auto& route : routes) {
    if (names(origin, route.text, route.takesId)) return (this->*route.step)();
  }
  handle_not_found();
}

void QorAppRequestController::handle_post() {
  const std::string_view origin = originOf(targetOf(request));
  if (names(origin, "/pipeline/start")) return handle_pipeline_start();
  if (names(origin, "/pipelines/stop")) return set_common_headers(server->invokePipelinesStop());
  if (names(origin, "/pipeline/stop")) return handle_pipeline_stop();
  handle_not_found();
}

void QorAppRequestController::handle_delete() {
  QorAppPipelineId id;
  if (!take_target_id("/pipeline/", id.pipelineId)) return;
  if (id.pipelineId.empty()) return set_common_headers(Error(400, "PipelineId is empty"));
  set_common_headers(server->invokePipelineDelete(id));
}

bool QorAppRequestController::take_target_id(std::string_view prefix, std::string& id) {
  const std::string_view origin = originOf(targetOf(request));
  // A route text without its slash ("/pipeline/status" alone) asks for
  // the empty id.
  const std::string_view raw = startsWith(origin, prefix) ? origin.substr(prefix.size()) : std::string_view();
  auto decoded = percentDecoded(raw);
  if (!decoded) {
    set_common_headers(Error(400, "PipelineId holds an invalid percent-encoding"));
    return false;
  }
  id = std::move(*decoded);
  return true;
}

std::optional<std::string> QorAppRequestController::unaddressableIdReason(std::string_view id) {
  if (id.empty()) return "PipelineId is empty";
  if (id.size() > maxPipelineIdBytes)
    return "PipelineId is longer than " + std::to_string(maxPipelineIdBytes) + " bytes";
  for (const char c : id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "PipelineId holds a control character";
  }
  if (id.find('/') != std::string_view::npos) return "PipelineId holds a '/'";
  return std::nullopt;
}

void QorAppRequestController::handle_options() { set_common_headers(Error()); }

void QorAppRequestController::handle_unknown_method() { set_bare_error(Error(400, "Unknown request type")); }

void QorAppRequestController::handle_not_found() { set_bare_error(Error(404, "requested operation doesn't exist")); }

template <typename Record>
void QorAppRequestController::finish_with(const Error& result, const Record& record) {
  set_common_headers(result);
  if (result.code == 200) write_body(toJsonText(record));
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
  if (!take_target_id("/pipeline/status/", status.pipelineId)) return;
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
  if (!take_target_id("/pipeline/metrics/", metrics.pipelineId)) return;
  answer_with(std::move(metrics),
              [](QorAppWebSrv& server, auto& record) { return server.invokePipelineMetrics(record); });
}

void QorAppRequestController::handle_pipeline_start() {
  QorAppPipelineConfig config;
  Error result = parsePipelineConfig(boost::beast::buffers_to_string(request.body().data()), config);
  if (result.code == 200) {
    // A pipeline that no target can name could never be looked up, stopped
    // or deleted again: it is not made.
    if (auto reason = unaddressableIdReason(config.pipelineId)) {
      result = Error(400, std::move(*reason));
    } else {
      result = server->invokePipelineStart(config);
    }
  }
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

void QorAppRequestController::write_error_body(const Error& result) { write_body(errorBodyText(result)); }

void QorAppRequestController::write_body(const std::string& text) {
  auto& body = response.body();
  const auto room = body.prepare(text.size());
  boost::asio::buffer_copy(room, boost::asio::buffer(text));
  body.commit(text.size());
}
