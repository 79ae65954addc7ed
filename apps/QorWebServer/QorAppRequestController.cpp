#include "QorAppRequestController.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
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

bool holds(std::string_view target, std::string_view route) { return target.find(route) != std::string_view::npos; }

bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Beast's comparison, for the standard's views.
bool equalsNoCase(std::string_view text, std::string_view other) {
  return boost::beast::iequals({text.data(), text.size()}, {other.data(), other.size()});
}

// The path of a target, which is the target itself unless it is in
// absolute form ("http://127.0.0.1:53001/pipeline/status/x").
std::string_view pathOf(std::string_view target) {
  if (startsWith(target, "/")) return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const auto path = target.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view() : target.substr(path);
}

// Whether a host with an optional port (of a Host field, an origin or a
// target in absolute form) names this machine's loopback: "localhost", an
// IPv4 address of 127.0.0.0/8, or in brackets the IPv6 address ::1 or an
// IPv4-mapped address of 127.0.0.0/8, with any port.
bool isLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority, port;
  boost::system::error_code error;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
    const auto address = boost::asio::ip::make_address_v6(std::string(host), error);
    if (error || !isLoopbackAddress(address)) return false;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
    if (!equalsNoCase(host, "localhost")) {
      const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
      if (error || !address.is_loopback()) return false;
    }
  }
  if (!port.empty()) port.remove_prefix(1);
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether an origin is a web page's that is not served from this machine:
// an http or https origin whose host is not loopback. "null" and origins of
// other schemes (a desktop front end's) are no such page.
bool isForeignWebOrigin(std::string_view origin) {
  const auto colon = origin.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, colon);
  if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https")) return false;
  const std::string_view rest = origin.substr(colon + 1);
  return !startsWith(rest, "//") || !isLoopbackAuthority(rest.substr(2));
}

// The authority of a target in absolute form ("http://127.0.0.1:53001/x"):
// a scheme, "://", and what runs to the path, query or fragment. None for a
// target of any other form.
std::optional<std::string_view> authorityOf(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(target[0])))
    return std::nullopt;
  for (const char c : target.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string_view rest = target.substr(colon + 1);
  if (!startsWith(rest, "//")) return std::nullopt;
  const std::string_view authority = rest.substr(2);
  return authority.substr(0, authority.find_first_of("/?#"));
}

// Why a request to a server on a loopback address is refused, if it is: a
// page the user visits can have the browser send requests here, simple
// cross-origin ones without asking first, or ones under its own name
// rebound to 127.0.0.1. The browser names that page in Origin, or its name
// in Host; the front end (or any program of this machine) sends neither.
std::optional<std::string> refusalOf(const HttpConnection::Request& request) {
  // A target in absolute form names the host the request is for in place
  // of the Host field (RFC 9112, 3.2.2), so its authority is judged too.
  if (const auto authority = authorityOf(targetOf(request)); authority && !isLoopbackAuthority(*authority)) {
    return "Host is not a loopback name or address";
  }
  // Every Host and every Origin field counts, not only the first.
  for (const auto& field : request) {
    const std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::host) {
      if (!value.empty() && !isLoopbackAuthority(value)) return "Host is not a loopback name or address";
    } else if (field.name() == http::field::origin) {
      // The field may list several origins, separated by blanks or tabs.
      for (std::string_view origins = value; !origins.empty();) {
        const auto blank = origins.find_first_of(" \t");
        if (isForeignWebOrigin(origins.substr(0, blank))) return "Origin is not a loopback origin";
        origins = blank == std::string_view::npos ? std::string_view() : origins.substr(blank + 1);
      }
    }
  }
  return std::nullopt;
}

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
  if (server->listensOnLoopback()) {
    if (auto refusal = refusalOf(request)) return set_bare_error(Error(403, std::move(*refusal)));
  }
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
  const std::string_view path = pathOf(target);
  if (startsWith(path, kStatusPrefix)) return handle_pipeline_status();
  if (startsWith(path, kMetricsPrefix)) return handle_pipeline_metrics();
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
