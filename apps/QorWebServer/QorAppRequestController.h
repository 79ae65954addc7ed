#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Error.h"
#include "HttpConnection.h"

class QorAppWebSrv;

// Shapes every answer of the web API: picks the route by method and by the
// path of the target, turns the request into the route's record (an id
// taken from a target is percent-decoded), calls the route's slot of the
// server and writes status, fixed fields and body.
class QorAppRequestController : public HttpConnection {
 public:
  QorAppRequestController(boost::asio::ip::tcp::socket socket, QorAppWebSrv* server);
  ~QorAppRequestController() override = default;

  // The six-line error body (code as a JSON string). The message is written
  // as a JSON string; bytes that are not UTF-8 become U+FFFD, so the body
  // is always valid JSON.
  static std::string errorBodyText(const Error& error);

  // Ids longer than this are refused at the start: an id percent-encoded
  // three bytes for one must still fit a request target.
  static constexpr size_t maxPipelineIdBytes = 256;
  // Why no target could name a pipeline of that id (empty, longer than the
  // bound, a control character, a "/"); nothing when one can.
  static std::optional<std::string> unaddressableIdReason(std::string_view id);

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

  // The percent-decoded id after the prefix (empty when the target does not
  // begin with it); false, with the 400 answer set, for an invalid escape.
  bool take_target_id(std::string_view prefix, std::string& id);

  // Status, the six fixed fields, and the error body for a code but 200.
  void set_common_headers(const Error& result);
  void write_error_body(const Error& result);
  void write_body(const std::string& text);
  // The fields of an answer without cross-origin fields.
  void set_bare_error(const Error& result);

  // Common headers, then on 200 the record's JSON text.
  template <typename Record>
  void finish_with(const Error& result, const Record& record);
  // The route's invoker on a fresh record, then finish_with.
  template <typename Record, typename Invoke>
  void answer_with(Record record, Invoke invoke);
};
