#pragma once
// The HTTP/1.1 transport under the controller's routers: one I/O thread
// accepts, reads and writes every connection; each request read whole runs
// its handler on a thread of its own, so a connection waits for no other
// connection's request, and the next request of a connection is read once
// the answer to the one before is written.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/api/server/http.hpp"
#include "internal/errors/error.hpp"

namespace mirro::server {

struct Limits {
  // Connections served at once; one more is answered 503 and closed.
  int maxConnections = 512;
  // The body bytes that the requests being worked on hold together. Each
  // holds a few copies of its body while it is worked on (decoded, its path
  // made absolute), so this bounds what requests cost beyond the bodies
  // waiting to be worked on. A request with a body waits for room in the
  // order it came; one without a body never waits. Sixteen maximal bodies.
  std::size_t maxBodyBytesAtWork = 16 * 1024 * 1024;
  // From the start of a request (or the end of the previous answer on a
  // kept-alive connection) until its header is complete.
  std::chrono::milliseconds headerTimeout{10000};
  // For the body, once the header is in.
  std::chrono::milliseconds bodyTimeout{30000};
  // The request line and header fields; the trailer fields of a chunked
  // body get the same bound of their own.
  std::size_t maxHeaderBytes = 64 * 1024;
  // One chunk-size line with its extensions, without its line end. Nothing
  // the API takes needs extensions at all.
  std::size_t maxChunkLineBytes = 4 * 1024;
  // The one body the API takes is {"filePath": "..."}. The longest path
  // Windows accepts is 32,767 UTF-16 units, under 200 KB even written as JSON
  // escapes; 1 MiB holds that with room to spare and keeps what one request
  // may cost (its bytes and their decoded form) to a few MiB.
  std::size_t maxBodyBytes = 1024 * 1024;
};

struct ListenResult {
  Error err;
  bool addressInUse = false;
  bool invalidPort = false;
};

// Picks the handler of a request that is answered on the I/O thread as soon
// as it is read, with no thread of its own: for answers that need nothing
// but the request and never wait (a liveness check). None for every other
// request.
using AtOnce = std::function<http::Handler(const http::Request&)>;

class Server {
 public:
  // report, when given, hears of a failure on the I/O side that the server
  // took up by closing the connection concerned.
  Server(http::Handler handler, Limits limits = {}, std::function<void(const std::string&)> report = {},
         AtOnce atOnce = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":port" (all interfaces) or "host:port".
  ListenResult Listen(const std::string& address);
  // The bound port (useful after listening on port 0).
  int Port() const;
  // Runs the I/O loop until Shutdown has finished.
  void Serve();
  // Stops accepting, closes the connections on which nothing of a request
  // has arrived and waits for the others: a request of which a byte has come
  // is read to its end, run and answered, and so is the next one when a byte
  // of it has come by the time the first is answered. Gives "context deadline
  // exceeded" when they outlast the deadline.
  Error Shutdown(std::chrono::milliseconds deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirro::server
