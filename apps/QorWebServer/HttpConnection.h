#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <string>

class QorAppWebSrv;

// One accepted connection: reads one request on the I/O thread, has a worker
// process it, writes the answer on the I/O thread and closes. Every pending
// operation holds the object, which lives exactly as long as one is pending.
//
// Deadlines: five seconds to read the request; once it is read, the
// server's processing time limit (a long start still gets its answer, a
// handler that never returns still ends the connection); five seconds for
// the write. Only the end of the write cancels the last one.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::dynamic_body>;
  using Response = boost::beast::http::response<boost::beast::http::dynamic_body>;

  // Limits of the request parser.
  static constexpr size_t headerLimit = 8192;
  static constexpr size_t bodyLimit = 1048576;

  HttpConnection(boost::asio::ip::tcp::socket socket, QorAppWebSrv* server);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  virtual ~HttpConnection() = default;

  void start();

  // Processes a request as a worker does, leaving the socket alone, and
  // answers the response as it goes on the wire. Never throws.
  const Response& respond(Request received);

 protected:
  // Fills `response` from `request`; may throw.
  virtual void process_request() = 0;
  // Fills `response` (reset to the request's answer version, no fields)
  // after process_request threw.
  virtual void answer_failure(const std::string& what);

  boost::asio::ip::tcp::socket socket;
  QorAppWebSrv* server;
  boost::beast::flat_buffer readBuffer{headerLimit};
  Request request;
  Response response{boost::beast::http::status::ok, 11};
  boost::asio::steady_timer deadline;

 private:
  void read_request();
  void check_deadline();
  void process();
  void write_response();

  std::optional<boost::beast::http::request_parser<boost::beast::http::dynamic_body>> parser;
};
