#pragma once

#include <string>
#include <string_view>

#include "Error.h"
#include "HttpConnection.h"

class QorAppWebSrv;

// Shapes every answer of the web API: picks the route by method and by the
// route text found in the target as received, turns the request into the
// route's record (an id taken from a target as it stands), calls the
// route's slot of the server and writes status, fixed fields and body. On
// a loopback address a request that a web page of another host made the
// browser send is refused first (403).
class QorAppRequestController : public HttpConnection {
 public:
  QorAppRequestController(boost::asio::ip::tcp::socket socket, QorAppWebSrv* server);
  ~QorAppRequestController() override = default;

  // The six-line error body (code as a JSON string). The message is written
  // as a JSON string; bytes that are not UTF-8 become U+FFFD, so the body
  // is always valid JSON.
  static std::string errorBodyText(const Error& error);

  // The id of a status or metrics target is everything after these.
  static constexpr std::string_view kStatusPrefix = "/pipeline/status/";
  static constexpr std::string_view kMetricsPrefix = "/pipeline/metrics/";

 protected:
  void process_request() override;
  void answer_failure(const std::string& what) override;

 private:
  void handle_get();
  void handle_post();
  void handle_delete();
  void handle_options();
  void handle_unknown_method();
  void handle_not_found();

  void handle_info_app();
  void handle_info_api();
  void handle_source_ndi();
  void handle_source_window();
  void handle_source_device();
  void handle_pipelines_status();
  void handle_pipeline_status();
  void handle_statistics();
  void handle_pipeline_metrics();
  void handle_pipeline_start();
  void handle_pipeline_stop();

  // Status, the six fixed fields, and the error body for a code but 200.
  void set_common_headers(const Error& result);
  void write_error_body(const Error& result);
  // The record's or the list's JSON text.
  template <typename Record>
  void write_json_body(const Record& record);
  void append_body(const std::string& text);
  // The fields of an answer without cross-origin fields.
  void set_bare_error(const Error& result);

  // Common headers, then on 200 the record's JSON text.
  template <typename Record>
  void finish_with(const Error& result, const Record& record);
  // The route's invoker on a fresh record, then finish_with.
  template <typename Record, typename Invoke>
  void answer_with(Record record, Invoke invoke);
};
