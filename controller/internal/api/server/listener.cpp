#include "internal/api/server/listener.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace mirro::server {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Replies the server makes on its own, before any handler runs.
std::string Canned(int status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + http::StatusText(status) + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// RFC 9112 3.2.2: an absolute-form target ("http://host/path") is routed by
// its path, and its authority stands in for the Host field.
struct Target {
  std::string path;
  std::optional<std::string> authority;
};

Target SplitTarget(std::string_view target) {
  Target out;
  const auto sep = target.find("://");
  const std::string scheme = sep == std::string_view::npos ? "" : std::string(target.substr(0, sep));
  if (beast::iequals(scheme, "http") || beast::iequals(scheme, "https")) {
    std::string_view rest = target.substr(sep + 3);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.authority = std::string(authority);
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  out.path = std::string(target.substr(0, target.find('?')));
  if (out.authority && (out.path.empty() || out.path[0] != '/')) out.path.insert(0, "/");
  return out;
}

class Session;

}  // namespace

struct Server::State {
  http::Handler handler;
  Limits limits;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  int sessions = 0;         // guarded by mu
  std::set<Session*> live;  // I/O thread only
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> s, tcp::socket socket) : s_(std::move(s)), stream_(std::move(socket)) {
    std::lock_guard lock(s_->mu);
    ++s_->sessions;
  }
  ~Session() {
    s_->live.erase(this);
    std::lock_guard lock(s_->mu);
    --s_->sessions;
    s_->cv.notify_all();
  }

  void Start() {
    s_->live.insert(this);
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      const auto address = ep.address();
      remote_ = (address.is_v6() && !address.to_v6().is_v4_mapped() ? "[" + address.to_string() + "]"
                 : address.is_v6()                                  ? address.to_v6().to_v4().to_string()
                                                                    : address.to_string()) +
                ":" + std::to_string(ep.port());
    }
    ReadRequest();
  }

  // Shutdown closes every connection that is not answering a request.
  void CloseIfWaiting() {
    if (!busy_) Close();
  }

 private:
  void ReadRequest() {
    if (s_->stopping) return Close();
    busy_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(s_->limits.maxHeaderBytes));
    parser_->body_limit(s_->limits.maxBodyBytes);
    stream_.expires_after(s_->limits.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Refuse(ec);
    const auto& msg = parser_->get();
    // RFC 9112 6.3: when chunked is not the last transfer coding the body's
    // length cannot be known, and reading on would run the body's bytes as
    // a request of their own.
    const bool transferCoded = msg.find(bhttp::field::transfer_encoding) != msg.end();
    if (transferCoded && !parser_->chunked()) return Reply(Canned(400, "text/plain; charset=utf-8", "400 Bad Request"));
    // RFC 9112 6.1: an HTTP/1.0 sender knows no transfer codings, so an
    // intermediary between may have framed the message otherwise; the message
    // is answered, and whatever follows it is not read as a request.
    faultyFraming_ = transferCoded && msg.version() < 11;
    // The fields as the header gave them: the parser adds the trailer fields
    // of a chunked body to the same list, and those must not pass for header
    // fields (a Content-Type, say).
    header_ = http::Header();
    for (const auto& field : msg) header_.Add(std::string(field.name_string()), std::string(field.value()));
    if (parser_->is_done()) return Process();
    stream_.expires_after(s_->limits.bodyTimeout);
    auto readBody = [self = shared_from_this()] {
      bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                        [self](beast::error_code ec, std::size_t) { ec ? self->Refuse(ec) : self->Process(); });
    };
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this(), readBody](beast::error_code ec, std::size_t) {
                         ec ? self->Close() : readBody();
                       });
      return;
    }
    readBody();
  }

  // A request that cannot be read: answered the way clients expect, or the
  // connection is simply closed when the client went quiet or away.
  void Refuse(beast::error_code ec) {
    if (ec == bhttp::error::body_limit)
      return Reply(Canned(413, "text/plain; charset=utf-8", "413 Request Entity Too Large"));
    if (ec == bhttp::error::header_limit)
      return Reply(Canned(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"));
    const bool malformed = &ec.category() == &beast::error_code(bhttp::error::end_of_stream).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) return Reply(Canned(400, "text/plain; charset=utf-8", "400 Bad Request"));
    Close();
  }

  void Reply(std::string raw) {
    auto text = std::make_shared<std::string>(std::move(raw));
    stream_.expires_after(std::chrono::seconds(5));
    net::async_write(stream_, net::buffer(*text),
                     [self = shared_from_this(), text](beast::error_code, std::size_t) { self->Close(); });
  }

  void Process() {
    busy_ = true;
    clientGone_ = false;
    stream_.expires_never();
    auto& msg = parser_->get();
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    Target target = SplitTarget(req.target);
    req.path = std::move(target.path);
    req.routePath = req.path;
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.header = std::move(header_);
    req.host = target.authority ? *target.authority : req.header.Get("Host");
    req.remoteAddr = remote_;
    req.body = std::move(msg.body());
    keepAlive_ = msg.keep_alive() && !faultyFraming_;
    head_ = msg.method() == bhttp::verb::head;
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    req.ctx = ctx;
    cancel_ = cancel;
    WatchClient();
    try {
      std::thread([self = shared_from_this(), req = std::move(req)]() mutable {
        http::BufferedResponse w;
        try {
          self->s_->handler(w, req);
        } catch (...) {
          if (!w.Written()) http::Error(w, http::StatusText(500), 500);
        }
        auto ex = self->stream_.get_executor();
        net::post(ex, [self = std::move(self), w = std::move(w)]() mutable { self->Respond(std::move(w)); });
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: tell the client rather than leave it hanging.
      cancel_();
      Reply(Canned(503, "text/plain; charset=utf-8", "503 Service Unavailable"));
    }
  }

  // A client whose connection is reset while its request runs cancels the
  // request's context, so operations that honour it can stop early. A read
  // of nothing is not that: the client has only finished sending (a
  // half-close, as "nc -N" does) and still waits for the answer.
  void WatchClient() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->busy_) return;
      char c;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        self->clientGone_ = true;
        self->cancel_();
      }
    });
  }

  void Respond(http::BufferedResponse w) {
    cancel_();
    if (clientGone_) return Close();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    const int status = w.Status();
    res->result(static_cast<unsigned>(status));
    res->version(11);
    for (const auto& [name, value] : w.Head().Fields()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
      res->insert(name, value);
    }
    if ((*res)[bhttp::field::date].empty()) res->set(bhttp::field::date, HttpDate());
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!bodyless) {
      res->body() = w.Body();
      if ((*res)[bhttp::field::content_type].empty() && !w.Body().empty())
        res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res->content_length(w.Body().size());
      // An answer to HEAD says how long the body would be, and sends none.
      if (head_) res->body().clear();
    }
    const bool keep = keepAlive_ && !s_->stopping;
    res->keep_alive(keep);
    stream_.expires_after(std::chrono::seconds(30));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) return self->Close();
      self->ReadRequest();
    });
  }

  void Close() {
    busy_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  std::shared_ptr<Server::State> s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  http::Header header_;  // of the request being read
  std::string remote_;
  bool busy_ = false;
  bool keepAlive_ = false;
  bool faultyFraming_ = false;  // of the request being read
  bool head_ = false;
  bool clientGone_ = false;
  std::function<void()> cancel_;
};

void RefuseBusy(tcp::socket socket) {
  struct Refusal {
    tcp::socket socket;
    std::string text = Canned(503, "application/json; charset=utf-8", "\"too many connections\"\n");
  };
  auto r = std::make_shared<Refusal>(Refusal{std::move(socket)});
  net::async_write(r->socket, net::buffer(r->text), [r](beast::error_code, std::size_t) {
    beast::error_code ec;
    r->socket.shutdown(tcp::socket::shutdown_send, ec);
    r->socket.close(ec);
  });
}

void Accept(const std::shared_ptr<Server::State>& s) {
  s->acceptor.async_accept([s](beast::error_code ec, tcp::socket socket) {
    if (s->stopping || !s->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: breathe, then go on accepting.
      auto timer = std::make_shared<net::steady_timer>(s->ioc, std::chrono::milliseconds(100));
      timer->async_wait([s, timer](beast::error_code) { Accept(s); });
      return;
    }
    int sessions;
    {
      std::lock_guard lock(s->mu);
      sessions = s->sessions;
    }
    if (sessions >= s->limits.maxConnections) RefuseBusy(std::move(socket));
    else std::make_shared<Session>(s, std::move(socket))->Start();
    Accept(s);
  });
}

}  // namespace

Server::Server(http::Handler handler, Limits limits) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->limits = limits;
}

Server::~Server() {
  state_->stopping = true;
  state_->ioc.stop();
}

ListenResult Server::Listen(const std::string& address) {
  const auto colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  unsigned long number = 0;
  if (!port.empty()) {
    const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return {Errorf("listen tcp: lookup tcp/%s: unknown port", port), false, true};
    number = std::stoul(port);
    if (number > 65535) return {Errorf("listen tcp: address %s: invalid port", port), false, true};
  }
  beast::error_code ec;
  net::ip::address ip = host.empty() ? net::ip::address(net::ip::address_v6::any()) : net::ip::make_address(host, ec);
  if (ec) return {Errorf("listen tcp %s: %s", address, Lowered(ec.message())), false, false};
  auto open = [&](const net::ip::address& a) {
    ec.clear();
    state_->acceptor.open(a.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec) return;
    if (a.is_v6()) state_->acceptor.set_option(net::ip::v6_only(false), ec);
    state_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    state_->acceptor.bind({a, static_cast<unsigned short>(number)}, ec);
    if (!ec) state_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      state_->acceptor.close(ignored);
    }
  };
  open(ip);
  if (ec == net::error::address_family_not_supported && host.empty()) open(net::ip::address_v4::any());
  if (ec) {
    const bool inUse = ec == net::error::address_in_use;
    return {Errorf("listen tcp %s: bind: %s", address, Lowered(std::strerror(ec.value()))), inUse, false};
  }
  return {};
}

int Server::Port() const {
  beast::error_code ec;
  const auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  if (!state_->stopping) Accept(state_);
  state_->ioc.run();
  // Stopped with completions still queued (the cancelled accept among them):
  // each holds the state, which owns the queue. Running them out lets the
  // state and its sockets go with the server.
  if (state_->stopping) {
    beast::error_code ec;
    state_->acceptor.close(ec);
    state_->ioc.restart();
    state_->ioc.poll();
  }
}

Error Server::Shutdown(std::chrono::milliseconds deadline) {
  auto s = state_;
  s->stopping = true;
  net::post(s->ioc, [s] {
    beast::error_code ec;
    s->acceptor.close(ec);
    // Copy first: closing may end sessions, which leave the set.
    const std::vector<Session*> sessions(s->live.begin(), s->live.end());
    for (Session* session : sessions) session->CloseIfWaiting();
  });
  std::unique_lock lock(s->mu);
  const bool done = s->cv.wait_for(lock, deadline, [&] { return s->sessions == 0; });
  lock.unlock();
  s->work.reset();
  if (!done) return context::DeadlineExceeded;
  s->ioc.stop();
  return {};
}

}  // namespace mirro::server
