// The transport on its own, with small limits so that they show quickly.

#include "internal/api/server/listener.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "internal/api/server/middleware/middleware.hpp"
#include "internal/api/server/server.hpp"
#include "qortest/Wait.h"

namespace {

using namespace mirro;
using namespace mirro::testing;
using namespace std::chrono_literals;

class Transport : public ::testing::Test {
 protected:
  void Run(http::Handler handler, server::Limits limits) {
    server_ = std::make_unique<server::Server>(std::move(handler), limits);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0").err);
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(30s));
    }
    if (thread_.joinable()) thread_.join();
  }
  // Whether the server closes the connection within the time.
  static bool ClosedWithin(int fd, std::chrono::milliseconds t) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(t.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }

  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Cut off at the bound, not before it; never cut off is the fault the
// ceiling, far past the bound, is there for.
TEST_F(Transport, AHeaderThatNeverCompletesIsCutOff) {
  server::Limits limits;
  limits.headerTimeout = 300ms;
  Run([](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, limits);
  // Taken before the connections exist, so that the server's clock for them
  // cannot have started earlier, however late this thread runs.
  const auto start = std::chrono::steady_clock::now();
  const int silent = Connect(port_);
  const int slow = Connect(port_);
  ::send(slow, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedWithin(silent, 30s));
  EXPECT_TRUE(ClosedWithin(slow, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ::close(silent);
  ::close(slow);
  EXPECT_EQ(Exchange(port_, RawRequest("GET", "/")).body, "hi");
}

TEST_F(Transport, ConnectionsBeyondTheCapAreTurnedAway) {
  server::Limits limits;
  limits.maxConnections = 3;
  Run([](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, limits);
  // One acceptor takes connections in the order they came: the fourth is
  // counted after the three, however late the server gets to them.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect(port_));
  const HttpReply refused = Exchange(port_, RawRequest("GET", "/"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "\"too many connections\"\n");
  // A connection that ends frees its place once the server has seen it end;
  // one that never freed it would be refused up to the ceiling.
  ::close(held.back());
  held.pop_back();
  int status = 0;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        status = Exchange(port_, RawRequest("GET", "/")).status;
        return status == 200;
      },
      30s, 20ms))
      << status;
  for (int fd : held) ::close(fd);
}

TEST_F(Transport, KeptAliveMalformedAndAbandonedRequests) {
  std::atomic<bool> sawCancel{false};
  std::atomic<int> waitsBegun{0}, waitsEnded{0};
  Run(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/wait") {
          ++waitsBegun;
          // Until a hang-up is noticed (a ceiling far past what that takes);
          // "?short" only a moment.
          const auto until =
              std::chrono::steady_clock::now() + (r.target.find("?short") != std::string::npos ? 300ms : 30s);
          while (std::chrono::steady_clock::now() < until && !r.ctx.Done()) std::this_thread::sleep_for(10ms);
          sawCancel = r.ctx.Done();
          ++waitsEnded;
        }
        w.Headers().Set("Content-Type", "text/plain");
        w.Write(r.method + " " + r.target + " " + r.body);
      },
      {});
  // Two requests, one connection.
  const int fd = Connect(port_);
  const std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  // Both answers, in order, on the one connection (they may come in one read).
  std::string both;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (both.find("POST /b?q=1 hi") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    both.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto first = both.find("\r\n\r\nGET /a ");
  const auto second = both.find("\r\n\r\nPOST /b?q=1 hi");
  EXPECT_NE(first, std::string::npos) << both;
  EXPECT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);

  const HttpReply bad = Exchange(port_, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("Connection"), "close");

  // A client whose connection is reset, while its request runs, cancels the
  // request's context, whatever it sent or shut before the reset.
  struct Ending {
    const char* name;
    std::string more;  // sent after the request, before the reset
    bool halfClose;
    bool urgent = false;  // more is sent as urgent data
  };
  const Ending endings[] = {
      {"a reset", "", false},
      {"a byte more, then a reset", "G", false},
      {"a whole request more, then a reset", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a half-close, then a reset", "", true},
      {"an urgent byte, then a reset", "!", false, true},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const int begun = waitsBegun, ended = waitsEnded;
    sawCancel = false;
    const int gone = Connect(port_);
    const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(gone, wait.data(), wait.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(qortest::waitUntil([&] { return waitsBegun == begun + 1; }, 30s));
    if (!ending.more.empty())
      ::send(gone, ending.more.data(), ending.more.size(), MSG_NOSIGNAL | (ending.urgent ? MSG_OOB : 0));
    if (ending.halfClose) ::shutdown(gone, SHUT_WR);
    // The server has taken in what came before the reset, so that the reset
    // comes after it rather than with it.
    if (!ending.more.empty() || ending.halfClose) std::this_thread::sleep_for(50ms);
    Reset(gone);
    ASSERT_TRUE(qortest::waitUntil([&] { return waitsEnded == ended + 1; }, 60s));
    EXPECT_TRUE(sawCancel);
  }

  // One that has only finished sending still gets its answer, uncancelled.
  sawCancel = true;
  const HttpReply halfClosed =
      Exchange(port_, "GET /wait?short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s, /*halfClose=*/true);
  EXPECT_EQ(halfClosed.status, 200);
  EXPECT_EQ(halfClosed.body, "GET /wait?short ");
  EXPECT_FALSE(sawCancel);
}

// Whatever bytes a request holds, it ends at most its own connection: each
// row is refused or answered, and a request on a new connection after it is
// answered. Trailer fields count against the header bound, a chunk-size line
// with its extensions against a bound of a few KiB.
TEST_F(Transport, NoRequestEndsTheServer) {
  std::atomic<int> failures{0};
  server_ = std::make_unique<server::Server>(
      [](http::ResponseWriter& w, http::Request& r) {
        // An answer the framework's field list cannot hold.
        if (r.path == "/huge-field") w.Headers().Set("X-Huge", std::string(70000, 'h'));
        w.Write("hi " + r.body);
      },
      server::Limits{}, [&](const std::string&) { ++failures; });
  ASSERT_FALSE(server_->Listen("127.0.0.1:0").err);
  port_ = server_->Port();
  thread_ = std::thread([this] { server_->Serve(); });

  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  auto trailer = [&](const std::string& fields) { return chunked + "2\r\nok\r\n0\r\n" + fields + "\r\n"; };
  auto chunkLine = [&](std::size_t extension) {
    return chunked + "2;a=" + std::string(extension, 'b') + "\r\nok\r\n0\r\n\r\n";
  };
  auto post = [](const std::string& codings, const std::string& version = "1.1") {
    return "POST / HTTP/" + version + "\r\nHost: x\r\n" + codings + "Connection: close\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  };
  std::string smallFields;
  for (int i = 0; i < 2000; ++i) smallFields += "X-" + std::to_string(i) + ": " + std::string(40, 't') + "\r\n";
  std::string fewFields;
  for (int i = 0; i < 10; ++i) fewFields += "X-" + std::to_string(i) + ": " + std::string(40, 't') + "\r\n";
  // Fields of one-letter values in wide space, `total` bytes with the
  // trailer's closing line end: only the space takes them to the bound.
  auto padded = [](std::size_t total) {
    std::string fields;
    const std::string pad(50, ' ');
    for (int i = 0; fields.size() + 200 < total; ++i)
      fields += "X-" + std::to_string(i) + ":" + pad + "v" + pad + "\r\n";
    return fields + "Y:" + std::string(total - fields.size() - 7, ' ') + "v\r\n";
  };
  struct Row {
    std::string name, raw;
    int status;
    std::string body;  // when set, exact
  };
  const std::vector<Row> rows = {
      {"a trailer field of 65,534 bytes", trailer("X: " + std::string(65534, 't') + "\r\n"), 431},
      {"a trailer field of 1,000,000 bytes", trailer("X: " + std::string(1000000, 't') + "\r\n"), 431},
      {"a trailer of small fields past the header bound", trailer(smallFields), 431},
      {"a trailer of a few fields", trailer(fewFields), 200, "hi ok"},
      {"a trailer of padded values at the header bound", trailer(padded(64 * 1024)), 200, "hi ok"},
      {"a trailer of padded values a byte past the header bound", trailer(padded(64 * 1024 + 1)), 431},
      {"a chunk-size line of 10 MB", chunkLine(10 * 1000 * 1000), 400},
      {"a chunk-size line past the bound that comes whole", chunkLine(6000), 400},
      {"a chunk-size line past the bound, its end never sent", chunked + "2;a=" + std::string(8 * 1024, 'b'), 400},
      {"chunk extensions within the bound", chunkLine(4000), 200, "hi ok"},
      {"a chunk-size line of leading zeros past the bound that comes whole",
       chunked + std::string(6000, '0') + "2\r\nok\r\n0\r\n\r\n", 400},
      {"a last chunk of zeros past the bound that comes whole",
       chunked + "2\r\nok\r\n" + std::string(6000, '0') + "\r\n\r\n", 400},
      {"leading zeros within the bound", chunked + std::string(4000, '0') + "2\r\nok\r\n0\r\n\r\n", 200, "hi ok"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"HTTP/1.1 with two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", 400},
      {"HTTP/1.0 with two Host fields", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, "hi "},
      {"a Host field in the trailer alone", trailer("Host: y\r\n"), 200, "hi ok"},
      {"a coding the server does not apply before chunked", post("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"the same in two fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"HTTP/1.0, the same", post("Transfer-Encoding: identity, chunked\r\n", "1.0"), 501},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked in other letters", post("Transfer-Encoding: Chunked\r\n"), 200, "hi ok"},
      {"an answer the field list cannot hold", "GET /huge-field HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpReply r = Exchange(port_, row.raw, 30s);
    EXPECT_EQ(r.status, row.status) << r.body.substr(0, 200);
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body);
    }
    EXPECT_EQ(Exchange(port_, RawRequest("GET", "/")).body, "hi ") << "the server goes on";
  }
  EXPECT_EQ(failures, 1) << "the answer that could not be held is told";
}

// A request whose line and header fields together are exactly `size` bytes,
// made of short fields.
std::string HeaderOf(std::size_t size) {
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string last = "Y: \r\n\r\n";
  while (raw.size() + 6 + last.size() <= size) raw += "X: a\r\n";
  return raw + "Y: " + std::string(size - raw.size() - last.size(), 'y') + "\r\n\r\n";
}

// The header bound counts every byte of the request line and the fields,
// however the client cuts them up: in one write, or in writes that each end
// one byte into the next field (where the framework's parser takes every
// complete field and looks no further), paced so that the server reads each
// on its own.
TEST_F(Transport, TheHeaderBoundHoldsHoweverTheHeaderIsSent) {
  server::Limits limits;
  limits.maxHeaderBytes = 1024;
  Run([](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, limits);
  struct Row {
    std::size_t size;
    int fieldsPerWrite;  // 0: all in one write
    int status;
  };
  const Row rows[] = {
      {1024, 0, 200}, {1025, 0, 431}, {1024, 10, 200}, {1025, 10, 431}, {20000, 10, 431}, {5000, 3, 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes, fields per write " + std::to_string(row.fieldsPerWrite));
    const std::string raw = HeaderOf(row.size);
    ASSERT_EQ(raw.size(), row.size);
    std::vector<std::string> writes;
    std::size_t from = 0;
    int fields = 0;
    for (std::size_t at = raw.find("\r\n"); row.fieldsPerWrite && at != std::string::npos;
         at = raw.find("\r\n", at + 2)) {
      if (++fields % row.fieldsPerWrite) continue;
      writes.push_back(raw.substr(from, at + 3 - from));
      from = at + 3;
    }
    writes.push_back(raw.substr(from));
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    HttpReply reply;
    std::atomic<bool> answered{false};
    std::thread reader([&] {
      reply = ReadReply(fd, 30s);
      answered = true;
    });
    for (const auto& piece : writes) {
      if (answered || !qortest::sendAll(fd, piece)) break;
      std::this_thread::sleep_for(2ms);
    }
    reader.join();
    ::close(fd);
    EXPECT_EQ(reply.status, row.status);
  }
}

// RFC 9112 3.2: a Host field whose value is no authority (a host, an IPv6
// address in brackets, or a registered name, each with an optional port) is
// refused, whatever the version; an empty one is a host left unnamed.
TEST_F(Transport, AHostThatIsNoAuthorityIsRefused) {
  Run([](http::ResponseWriter& w, http::Request& r) { w.Write(r.host); }, {});
  struct Row {
    std::string host;
    int status;
  };
  const Row rows[] = {
      {"127.0.0.1:49152", 200},
      {"[::1]:80", 200},
      {"[fe80::1%25eth0]", 200},
      {"deck-host.example", 200},
      {"a%20b:", 200},
      {"", 200},
      {"a b/c@d", 400},
      {"x/y", 400},
      {"user@x", 400},
      {"x:8o", 400},
      {"[::1", 400},
      {"x:1:2", 400},
      {"a%2", 400},
      {"x\"y", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    for (const std::string version : {"1.1", "1.0"}) {
      const HttpReply r =
          Exchange(port_, "GET / HTTP/" + version + "\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(r.status, row.status) << version;
      if (row.status == 200) {
        EXPECT_EQ(r.body, row.host);
      }
    }
  }
  // The authority of an absolute-form target stands in for the Host field
  // (whatever that names) and is held to the same rule; the user information
  // a URI may carry before it is no part of it.
  const Row targets[] = {
      {"127.0.0.1:49152", 200},
      {"[::1]:80", 200},
      {"deck-host.example", 200},
      {"x:8o", 400},
      {"[::1", 400},
      {"x:1:2", 400},
      {"a%2", 400},
      {"u@x:8o", 400},
  };
  for (const Row& row : targets) {
    SCOPED_TRACE("absolute-form " + row.host);
    const HttpReply r =
        Exchange(port_, "GET http://" + row.host + "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(r.body, row.host);
    }
  }
  const HttpReply user =
      Exchange(port_, "GET http://u@deck-host.example/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body, "deck-host.example");
}

// RFC 9110 10.1.1: only an HTTP/1.1 client waits for a 100 Continue; an
// HTTP/1.0 one sends its body at once and gets the answer alone.
TEST_F(Transport, OnlyAnHttp11ClientIsAskedToContinue) {
  Run([](http::ResponseWriter& w, http::Request& r) { w.Write(r.body); }, {});
  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    const auto r = qortest::rawHttpExchange(port_,
                                            "POST / HTTP/" + version +
                                                "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                                                "Connection: close\r\n\r\nok",
                                            30s);
    const bool interim = r.raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0;
    EXPECT_EQ(interim, version == "1.1") << r.raw;
    EXPECT_NE(r.raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.substr(r.raw.size() - 2), "ok");
  }
}

// Requests to "/block" hold their handler until the test lets them go; room
// for four bytes of body at work, so that two short bodies fill it; requests
// to "/now" are answered at once by the I/O thread. The at-once pick sees
// every request as it is read, before its handler's thread is made, so a
// test knows when the server has one.
class Held : public Transport {
 protected:
  void Start(server::Limits limits = {}, std::chrono::milliseconds timeout = 0ms) {
    limits.maxBodyBytesAtWork = 4;
    http::Handler route = [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lock(mu_);
        begun_.push_back(r.path);
      }
      if (r.path == "/block") {
        ++blocked_;
        qortest::waitUntil([&] { return release_.load(); }, 120s, 1ms);
      } else {
        ++ran_;
      }
      w.Write("ran " + r.path);
    };
    if (timeout > 0ms) route = middleware::Timeout(timeout)(route);
    server_ = std::make_unique<server::Server>(route, limits, nullptr, [this](const http::Request& r) -> http::Handler {
      ++read_;
      if (r.path != "/now") return {};
      return [](http::ResponseWriter& w, http::Request&) { w.Write("now"); };
    });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0").err);
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    release_ = true;
    Transport::TearDown();
  }
  // Sends the request on a new connection; the server has read it when this
  // returns.
  int SendRead(const std::string& method, const std::string& path, const std::string& body = "") {
    const int before = read_;
    const int fd = Connect(port_);
    EXPECT_TRUE(qortest::sendAll(fd, RawRequest(method, path, {}, body)));
    EXPECT_TRUE(qortest::waitUntil([&] { return read_ > before; }, 30s, 1ms));
    return fd;
  }
  std::vector<std::string> Begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

  std::atomic<int> read_{0}, blocked_{0}, ran_{0};
  std::atomic<bool> release_{false};
  std::mutex mu_;
  std::vector<std::string> begun_;
};

// Each connection's request runs on its own: requests held by their handler
// hold up no request of another connection, with a body or without.
TEST_F(Held, RequestsHeldByTheirHandlersHoldUpNoOtherConnection) {
  Start();
  std::vector<int> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back(SendRead("GET", "/block"));
  ASSERT_TRUE(qortest::waitUntil([&] { return blocked_ == 20; }, 60s, 1ms)) << blocked_;
  for (const std::string body : {"", "ab"}) {
    SCOPED_TRACE(body);
    const HttpReply r = Exchange(port_, RawRequest(body.empty() ? "GET" : "POST", "/other", {}, body), 30s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ran /other");
  }
  EXPECT_EQ(blocked_, 20) << "a held request was answered meanwhile";
  release_ = true;
  for (int fd : blocks) {
    EXPECT_EQ(ReadReply(fd, 30s).body, "ran /block");
    ::close(fd);
  }
}

// Requests with a body wait for room for it in the order they came, a
// small one behind a larger one that does not fit yet; requests without a
// body never wait, and neither does an answer made at once.
TEST_F(Held, OnlyRequestsWithABodyWaitForRoomInTheOrderTheyCame) {
  Start();
  const int block = SendRead("POST", "/block", "xxx");
  ASSERT_TRUE(qortest::waitUntil([&] { return blocked_ == 1; }, 30s, 1ms));
  const int big = SendRead("POST", "/big", "yyy");
  const int small = SendRead("POST", "/small", "z");
  for (const std::string path : {"/plain", "/now"}) {
    const HttpReply r = Exchange(port_, RawRequest("GET", path), 30s);
    EXPECT_EQ(r.status, 200) << path;
  }
  EXPECT_EQ(Begun(), (std::vector<std::string>{"/block", "/plain"})) << "begun while the room was taken";
  release_ = true;
  EXPECT_EQ(ReadReply(block, 30s).body, "ran /block");
  EXPECT_EQ(ReadReply(big, 30s).body, "ran /big");
  EXPECT_EQ(ReadReply(small, 30s).body, "ran /small");
  for (int fd : {block, big, small}) ::close(fd);
}

// A client that resets while its request waits for room takes nothing
// back: the request was read whole, so it runs, and the connection's place
// is free once it has. Answers made at once are given meanwhile.
TEST_F(Held, AResetClientsWaitingRequestStillRunsAndThenFreesItsPlace) {
  server::Limits limits;
  limits.maxConnections = 8;
  Start(limits);
  const int block = SendRead("POST", "/block", "xxxx");
  ASSERT_TRUE(qortest::waitUntil([&] { return blocked_ == 1; }, 30s, 1ms));
  for (int i = 0; i < 5; ++i) Reset(SendRead("POST", "/gone", "g"));
  const HttpReply now = Exchange(port_, RawRequest("GET", "/now"), 30s);
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "now");
  EXPECT_EQ(ran_, 0) << "a request ran before there was room for it";
  release_ = true;
  EXPECT_EQ(ReadReply(block, 30s).body, "ran /block");
  ::close(block);
  EXPECT_TRUE(qortest::waitUntil([&] { return ran_ == 5; }, 60s, 1ms)) << ran_;
  // Their places come free: eight connections at once are all served.
  int served = 0;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
          fds.push_back(Connect(port_));
          qortest::sendAll(fds.back(), RawRequest("GET", "/fresh"));
        }
        served = 0;
        for (int fd : fds) {
          served += ReadReply(fd, 30s).body == "ran /fresh";
          ::close(fd);
        }
        return served == 8;
      },
      30s, 20ms))
      << served;
}

// The time limit counts from when its stage runs, not from the request's
// arrival: a request that waited for room past the limit runs and is
// answered as its handler answers.
TEST_F(Held, ARequestThatWaitedForRoomPastTheLimitGetsItsOwnTime) {
  Start({}, 300ms);
  const int block = SendRead("POST", "/block", "xxxx");
  ASSERT_TRUE(qortest::waitUntil([&] { return blocked_ == 1; }, 30s, 1ms));
  const auto queued = std::chrono::steady_clock::now();
  const int late = SendRead("POST", "/late", "l");
  // Past the limit while it still waits (a condition on the clock, not a
  // window: the limit would be counted from before this point).
  qortest::waitUntil([&] { return std::chrono::steady_clock::now() > queued + 400ms; }, 30s, 10ms);
  release_ = true;
  EXPECT_EQ(ReadReply(block, 30s).status, 200) << "what a handler wrote stands past the limit";
  const HttpReply r = ReadReply(late, 30s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ran /late");
  ::close(block);
  ::close(late);
}

// The whole chain, with routes of the API's paths that outlast the request
// deadline: one writes nothing and gets the deadline's 504, one writes after
// it and keeps its answer; both carry the fixed headers that the stages
// after the deadline's set, as every answer past the validator does.
TEST_F(Transport, AnswersPastTheRequestDeadlineCarryTheFixedHeaders) {
  server::ServerHandler handlers = server::NewServerHandler(log::Discard(), [](http::Router& router) {
    auto outlast = [](http::Request& r) {
      qortest::waitUntil([&] { return r.ctx.Done(); }, 120s, 10ms);
      // Past the deadline, not only cancelled.
      EXPECT_TRUE(Is(r.ctx.Err(), context::DeadlineExceeded));
    };
    router.Handle("GET", "/mirro/api/v1/ppt/health",
                  [outlast](http::ResponseWriter&, http::Request& r) { outlast(r); });
    router.Handle("GET", "/mirro/api/v1/ppt/slideshows", [outlast](http::ResponseWriter& w, http::Request& r) {
      outlast(r);
      w.WriteHeader(200);
      w.Write("late");
    });
    return router.AsHandler();
  });
  server_ = std::make_unique<server::Server>(std::move(handlers.handler), server::Limits{}, nullptr,
                                             std::move(handlers.atOnce));
  ASSERT_FALSE(server_->Listen("127.0.0.1:0").err);
  port_ = server_->Port();
  thread_ = std::thread([this] { server_->Serve(); });
  struct Row {
    std::string path;
    int status;
    std::string body;
    HttpReply reply;
  };
  std::vector<Row> rows = {{"/mirro/api/v1/ppt/health", 504, ""}, {"/mirro/api/v1/ppt/slideshows", 200, "late"}};
  // Side by side: each takes the whole deadline.
  std::vector<std::thread> clients;
  for (Row& row : rows) clients.emplace_back([&] { row.reply = Exchange(port_, RawRequest("GET", row.path), 120s); });
  for (auto& t : clients) t.join();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.reply.status, row.status);
    EXPECT_EQ(row.reply.body, row.body);
    for (const auto& [name, value] : FixedHeaders()) EXPECT_EQ(row.reply.Header(name), value) << name;
  }
}

// Stages that need no network to show what they do.
TEST(Middleware, RecoveryTimeoutSlashesAndRouting) {
  http::Router router;
  router.Use(middleware::Recoverer());
  router.Use(middleware::StripSlashes());
  router.Use(middleware::Timeout(20ms));
  router.Handle("GET", "/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  router.Handle("GET", "/slow", [](http::ResponseWriter&, http::Request& r) {
    while (!r.ctx.Done()) std::this_thread::sleep_for(1ms);
  });
  router.Handle("GET", "/slow-but-answered", [](http::ResponseWriter& w, http::Request&) {
    std::this_thread::sleep_for(40ms);
    w.Write("late");
  });
  router.Handle("GET", "/a", [](http::ResponseWriter& w, http::Request& r) { w.Write(r.path + " " + r.routePath); });
  int counted = 0;
  router.Handle("GET", "/count", [&](http::ResponseWriter& w, http::Request&) { w.Write(std::to_string(++counted)); });
  const http::Handler h = router.AsHandler();
  struct Row {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    bool cancelled = false;  // the client went before the request reached the chain
    int counted = 0;         // runs of "/count" after the row
  };
  const std::vector<Row> rows = {
      {"GET", "/boom", {}, 500, ""},
      {"GET", "/boom", {{"Connection", "Upgrade"}}, 200, ""},
      {"GET", "/slow", {}, 504, ""},
      {"GET", "/slow-but-answered", {}, 200, "late"},
      {"GET", "/a/", {}, 200, "/a/ /a"},
      {"POST", "/a", {}, 405, ""},
      {"GET", "/b", {}, 404, "404 page not found\n"},
      {"GET", "/count", {}, 200, "1", false, 1},
      // Read whole, so it runs all the same.
      {"GET", "/count", {}, 200, "2", true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    http::Request r;
    r.method = row.method;
    r.path = r.routePath = r.target = row.path;
    for (const auto& [k, v] : row.headers) r.header.Set(k, v);
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    r.ctx = ctx;
    if (row.cancelled) cancel();
    http::BufferedResponse w;
    h(w, r);
    EXPECT_EQ(w.Status(), row.status);
    EXPECT_EQ(w.Body(), row.body);
    if (row.path == "/count") {
      EXPECT_EQ(counted, row.counted);
    }
  }
}

}  // namespace
