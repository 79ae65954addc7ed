/*
 * Carries one connection through a chain of completion handlers: read, process on the worker pool,
 * post back to the I/O context, write, shut down sending. The request and response pass between
 * threads without a lock, because each stage begins only when the one before has ended. One timer
 * runs beside the chain and closes the socket when a stage overruns. The handlers capture
 * shared_from_this, so a shared_ptr must already own the object when start is called.
 */
#include "HttpConnection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "QorAppWebSrv.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto readTimeLimit = std::chrono::seconds(5);
constexpr auto writeTimeLimit = std::chrono::seconds(5);
}  // namespace

// The server is held as a plain pointer and must outlive the connection.
HttpConnection::HttpConnection(asio::ip::tcp::socket accepted, QorAppWebSrv* server)
    : socket(std::move(accepted)), server(server), deadline(socket.get_executor()) {
  deadline.expires_after(readTimeLimit);
}

void HttpConnection::start() {
  read_request();
  check_deadline();
}

void HttpConnection::read_request() {
  parser.emplace();
  parser->header_limit(headerLimit);
  parser->body_limit(bodyLimit);
  http::async_read(socket, readBuffer, *parser,
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     if (error) return;  // no answer; the deadline closes the socket
                     self->request = self->parser->release();
                     self->parser.reset();
                     self->deadline.expires_after(self->server->getProcessingTimeLimit());
                     // Moving the expiry cancelled the pending wait, so without a new one nothing
                     // would enforce the processing limit.
                     self->check_deadline();
                     asio::post(self->server->getWorkerPool(), [self] {
                       self->process();
                       asio::post(self->server->getIoContext(), [self] { self->write_response(); });
                     });
                   });
}

void HttpConnection::check_deadline() {
  deadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    // A wait ends cancelled whenever the deadline moves; the new wait stands.
    if (error == asio::error::operation_aborted) return;
    // A wait that had already expired when the deadline moved arrives without the cancelled error;
    // the later expiry shows that it is stale.
    if (self->deadline.expiry() > Clock::now()) return;
    boost::system::error_code ignored;
    self->socket.close(ignored);
  });
}

const HttpConnection::Response& HttpConnection::respond(Request received) {
  request = std::move(received);
  process();
  return response;
}

void HttpConnection::process() {
  // Whatever a handler throws ends here: a worker thread must not carry it
  // out of the pool, which would end the process.
  try {
    process_request();
  } catch (...) {
    std::string what = "Unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {}
    try {
      // The fresh response drops half-written fields and body, and would also lose the version
      // already chosen for this request.
      const unsigned version = response.version();
      response = Response{};
      response.version(version);
      response.keep_alive(false);
      answer_failure(what);
    } catch (...) {
      // Building the failure answer threw as well, so a 500 with an empty body goes out.
      response = Response{http::status::internal_server_error, 11};
      response.keep_alive(false);
    }
  }
  // Clearing chunked coding drops the length field, so the length comes last.
  response.chunked(false);
  response.content_length(response.body().size());
}

void HttpConnection::answer_failure(const std::string&) { response.result(http::status::internal_server_error); }

void HttpConnection::write_response() {
  deadline.expires_after(writeTimeLimit);
  check_deadline();
  http::async_write(socket, response, [self = shared_from_this()](const boost::system::error_code&, size_t) {
    boost::system::error_code ignored;
    self->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Ends the last wait, whose handler still holds the object; once both handlers are gone, the
    // connection is destroyed.
    self->deadline.cancel();
  });
}
