// libFuzzer harness over the controller's whole request path: the bytes of
// one input go, over a real loopback connection, to the server as the
// program runs it (transport, limits, the outer and inner routers, the
// middleware chain, the request validator and the API operations, with the
// presentation program absent), and everything the server sends back must
// be a sequence of well-formed answers. A failure that escapes a completion
// handler ends the fuzzer's process (the server's loop would have gone on),
// and one the transport had to take up is reported as a fault too.
//
// So that small inputs can stand for large requests, and for requests sent
// in pieces, an input has three marks:
// - FF FE, a 16-bit little-endian count n and a byte b: b repeated
//   16 * (n + 1) times (up to 1 MiB);
// - FF FD, a 16-bit little-endian count n, a length l and l bytes: those
//   bytes, read with these same marks, repeated n + 1 times;
// - FF FC: a pause. What comes before is sent and the server is given a
//   moment to read it, so that the server's reads end where the input says
//   (one byte into a header field, say); at most 64 pauses count.
// An input expands to 4 MiB at most.
//
// Besides well-formed answers, the request line and header fields of the
// first request are held to their bound however they are cut up: past it,
// the first answer refuses the request.

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/handlers/handlers.hpp"
#include "internal/api/server/listener.hpp"
#include "internal/api/server/server.hpp"
#include "internal/app/application.hpp"
#include "internal/log/logger.hpp"
#include "ppt_standin.hpp"

namespace {

constexpr std::size_t kMaxExpanded = 4 * 1024 * 1024;
constexpr std::size_t kMaxPauses = 64;

void check(bool condition) {
  if (!condition) std::abort();
}

// The bytes of one input, in the pieces its pauses cut them into.
struct Expanded {
  std::vector<std::string> pieces{1};
  std::size_t size = 0;
  std::size_t pauses = 0;

  void Append(const char* bytes, std::size_t n) {
    n = std::min(n, kMaxExpanded - size);
    pieces.back().append(bytes, n);
    size += n;
  }
  void Pause() {
    if (pauses == kMaxPauses || pieces.back().empty()) return;
    ++pauses;
    pieces.emplace_back();
  }
  std::string Whole() const {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
  }
};

void Expand(const std::uint8_t* data, std::size_t size, Expanded& out) {
  for (std::size_t i = 0; i < size && out.size < kMaxExpanded;) {
    const std::size_t n = i + 3 < size ? static_cast<std::size_t>(data[i + 2] | (data[i + 3] << 8)) + 1 : 0;
    if (i + 4 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
      const std::string run(std::min(16 * n, kMaxExpanded - out.size), static_cast<char>(data[i + 4]));
      out.Append(run.data(), run.size());
      i += 5;
    } else if (i + 4 < size && data[i] == 0xFF && data[i + 1] == 0xFD) {
      const std::size_t length = std::min<std::size_t>(data[i + 4], size - (i + 5));
      for (std::size_t k = 0; k < n && length > 0 && out.size < kMaxExpanded; ++k) {
        const std::size_t before = out.size;
        Expand(data + i + 5, length, out);
        // A pass that appended nothing (pauses alone) appends nothing the
        // next time either: nested, such passes would run 65536 squared.
        if (out.size == before) break;
      }
      i += 5 + length;
    } else if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFC) {
      out.Pause();
      i += 2;
    } else {
      out.Append(reinterpret_cast<const char*>(data + i), 1);
      ++i;
    }
  }
}

struct Harness {
  std::unique_ptr<mirro::server::Server> server;
  std::thread loop;
  int port = 0;

  Harness() {
    // The log lines (validation failures among them) go nowhere.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv(mirro::standin::kStateEnv);
    const auto logger = mirro::log::NewLogger("dev", false);
    mirro::repository::Platform platform{
        std::shared_ptr<mirro::platform::AutomationRuntime>(mirro::standin::MakeAutomationRuntime()),
        std::shared_ptr<mirro::platform::WindowSystem>(mirro::standin::MakeWindowSystem()), nullptr};
    auto application = std::make_shared<mirro::app::Application>(logger, std::move(platform));
    auto handlers = mirro::server::NewServerHandler(logger, mirro::handlers::newAPIHandler(application, logger));
    server = std::make_unique<mirro::server::Server>(
        std::move(handlers.handler), mirro::server::Limits{},
        [](const std::string& what) {
          std::fprintf(stderr, "the transport took up a failure: %s\n", what.c_str());
          std::abort();
        },
        std::move(handlers.atOnce));
    check(!server->Listen("127.0.0.1:0").err);
    port = server->Port();
    loop = std::thread([this] { server->Serve(); });
    loop.detach();
  }
};

// Until the kernel has handed every byte sent to the server's side (a
// ceiling for a loaded machine), then a moment for the server to read them.
void LetTheServerRead(int fd) {
  for (int i = 0; i < 1000; ++i) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    ::usleep(1000);
  }
  ::usleep(1000);
}

// Sends the pieces and reads until the server closes, on one non-blocking
// socket; a server that neither takes the bytes, answers nor closes within
// the time counts as hung. Every input ends within milliseconds (the server
// sees the end of what is sent), so the time is a ceiling for a loaded
// machine, well under libFuzzer's own per-input timeout.
std::string Exchange(int port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string received;
  std::size_t piece = 0, sent = 0;
  bool sending = true;
  char buffer[65536];
  for (;;) {
    while (sending && piece < pieces.size() && sent == pieces[piece].size()) {
      sent = 0;
      if (++piece < pieces.size()) LetTheServerRead(fd);
    }
    if (sending && piece == pieces.size()) {
      // All is said: the server sees the end, as after a client's last request.
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd waiting{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&waiting, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    check(ready > 0);
    if (sending && (waiting.revents & POLLOUT)) {
      const std::string& bytes = pieces[piece];
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // The server stopped taking bytes (it answered and closed): read on.
      else if (errno != EAGAIN && errno != EINTR) sending = false;
    }
    if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return received;
}

// Every answer: a status line of HTTP/1.1, fields, and a body of exactly the
// length its Content-Length gives (none after 1xx, 204 and 304); nothing is
// sent chunked, and nothing follows the last answer. An answer to HEAD gives
// a length and sends no body, so where one may be among them only the first
// status line is looked at.
void CheckAnswers(const std::string& wire, bool head) {
  if (head) {
    check(wire.empty() || wire.compare(0, 9, "HTTP/1.1 ") == 0);
    return;
  }
  std::size_t at = 0;
  while (at < wire.size()) {
    check(wire.compare(at, 9, "HTTP/1.1 ") == 0);
    const std::size_t headEnd = wire.find("\r\n\r\n", at);
    check(headEnd != std::string::npos);
    const std::string fields = wire.substr(at, headEnd - at);
    const int status = std::atoi(fields.c_str() + 9);
    check(status >= 100 && status <= 599);
    check(fields.find("\r\nTransfer-Encoding:") == std::string::npos);
    at = headEnd + 4;
    if (status < 200 || status == 204 || status == 304) continue;
    const std::size_t lengthAt = fields.find("\r\nContent-Length: ");
    check(lengthAt != std::string::npos);
    const std::size_t length = std::strtoull(fields.c_str() + lengthAt + 18, nullptr, 10);
    check(wire.size() - at >= length);
    at += length;
  }
}

// A first request whose line and header fields pass the bound is refused,
// in whatever pieces it came, or not answered at all.
void CheckHeaderBound(const std::string& request, const std::string& wire) {
  const std::size_t end = request.find("\r\n\r\n");
  const std::size_t header = end == std::string::npos ? request.size() : end + 4;
  if (header <= mirro::server::Limits{}.maxHeaderBytes || wire.empty()) return;
  check(std::atoi(wire.c_str() + 9) >= 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  Expanded input;
  Expand(data, size, input);
  const std::string request = input.Whole();
  const std::string wire = Exchange(harness->port, input.pieces);
  CheckAnswers(wire, request.find("HEAD") != std::string::npos);
  CheckHeaderBound(request, wire);
  return 0;
}
