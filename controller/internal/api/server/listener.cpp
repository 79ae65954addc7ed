#include "internal/api/server/listener.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/recovery/recovery.hpp"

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

// RFC 3986 3.2.2: unreserved characters and sub-delimiters, with
// percent-encoded octets, make a registered name; inside brackets an IP
// literal (its zone identifier percent-encoded) may hold colons too.
bool IsAuthorityChar(char c, bool literal) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr(literal ? "-._~!$&'()*+,;=:" : "-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

// RFC 9112 3.2: a Host field holds an authority without user information:
// a host (possibly empty) and an optional port of digits.
bool ValidHost(std::string_view value) {
  std::size_t i = 0;
  auto host = [&](std::size_t end, bool literal) {
    for (; i < end; ++i) {
      if (value[i] == '%') {
        if (end - i < 3 || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
          return false;
        i += 2;
      } else if (!IsAuthorityChar(value[i], literal)) {
        return false;
      }
    }
    return true;
  };
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    i = 1;
    if (!host(close, true)) return false;
    i = close + 1;
  } else if (!host(std::min(value.find(':'), value.size()), false)) {
    return false;
  }
  if (i == value.size()) return true;
  if (value[i] != ':') return false;
  return value.find_first_not_of("0123456789", i + 1) == std::string_view::npos;
}

// The framework's request parser, bounded where it bounds nothing itself:
// the extensions of a chunk-size line, and the trailer after the last chunk,
// whose bytes count against the header limit on their own; its fields are
// dropped (nothing reads them). A field the framework's list cannot hold is
// refused as too large instead of thrown out of the parser.
class BoundedParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  BoundedParser(std::size_t headerLimit, std::size_t bodyLimit, std::size_t chunkLineLimit)
      : chunkLineLimit_(chunkLineLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(bodyLimit);
  }

  // The bytes the next put starts at: a chunk-size line the framework takes
  // whole lies within them.
  void Feeding(const char* begin) { feeding_ = begin; }

  // The header's fields in the order they came (the trailer's are not).
  http::Header TakeFields() { return std::move(fields_); }
  std::size_t FieldBytes() const { return fields_.Bytes(); }

  // What the header said of its framing and its host, counted over every
  // field, however many times one was given.
  struct Framing {
    std::size_t hosts = 0;
    std::size_t transferEncodings = 0;  // fields
    std::size_t codings = 0;
    std::size_t chunkedCodings = 0;
  };
  const Framing& Counts() const { return counts_; }

  // The bytes of the trailer, its closing line end among them, once a put
  // that took `used` bytes has completed the message. The framework takes
  // the last chunk's line and the whole trailer in one put.
  std::size_t TrailerBytes(std::size_t used) const { return inTrailer_ ? used - trailerFrom_ : 0; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (inTrailer_) return;
    fields_.Add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
    switch (name) {
      case bhttp::field::host: ++counts_.hosts; break;
      case bhttp::field::transfer_encoding:
        ++counts_.transferEncodings;
        for (const auto& coding : bhttp::token_list{value}) {
          ++counts_.codings;
          counts_.chunkedCodings += beast::iequals(coding, "chunked") ? 1 : 0;
        }
        break;
      case bhttp::field::expect:
      case bhttp::field::connection: break;
      default: return;
    }
    // The framework's list keeps its fields in a tree ordered by name, a
    // node each: it gets the first of each field this transport reads
    // through it, and no more, however many a client sends.
    if (get().find(name) != get().end()) return;
    try {
      get().insert(name, nameText, value);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    }
  }

  // The framework hands over the extensions alone; the size's digits before
  // them (leading zeros without end, say) count against the line's bound too.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override {
    const char* line = extensions.data();
    while (line > feeding_ && std::isxdigit(static_cast<unsigned char>(line[-1]))) --line;
    if (static_cast<std::size_t>(extensions.data() - line) + extensions.size() > chunkLineLimit_)
      ec = bhttp::error::bad_chunk_extension;
    if (size == 0) {
      inTrailer_ = true;
      // The trailer starts after the line end that follows the extensions.
      trailerFrom_ = static_cast<std::size_t>(extensions.data() + extensions.size() + 2 - feeding_);
    }
  }

  std::size_t chunkLineLimit_;
  const char* feeding_ = nullptr;
  http::Header fields_;
  Framing counts_;
  bool inTrailer_ = false;
  std::size_t trailerFrom_ = 0;  // into the put that took the last chunk's line
};

// glibc keeps what threads free in their arenas for their next use; after a
// burst of large requests, or once many connections that each held a large
// header have closed, the process would keep the most it ever held. When the
// arenas hold much that is free, it goes back to the system.
void GiveBackFreePages() {
  constexpr std::size_t kGiveBackAbove = 8 * 1024 * 1024;
  if (::mallinfo2().fordblks < kGiveBackAbove) return;
  ::malloc_trim(0);
}

// Gives free pages back on a thread of its own: a trim walks every arena
// under its lock and can take a good part of a second, which the I/O thread
// (and with it every answer made at once) must not wait for. Wakes that come
// close together are taken as one.
class Trimmer {
 public:
  Trimmer() = default;
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;
  ~Trimmer() { Stop(); }

  // Never blocks behind a trim under way. The thread is made at the first
  // wake; when none can be made, the pages stay where they are this time.
  void Wake() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    due_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        due_ = false;
        return;
      }
    }
    cv_.notify_one();
  }

  // Waits for a trim under way; later wakes do nothing.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  static constexpr std::chrono::milliseconds kGather{100};

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || due_; });
      if (stopped_) return;
      if (cv_.wait_for(lock, kGather, [&] { return stopped_; })) return;
      due_ = false;
      lock.unlock();
      GiveBackFreePages();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stopped_ = false;
  std::thread thread_;
};

// What a handler's thread is given for its stack. Measured over the deepest
// paths a request takes (a maximal body of a thousand values, or nested as
// deep as allowed, parsed and validated; a failure printed with its stack),
// the handlers touch about 26 KiB, a twentieth of it; under the sanitizers
// about 70 KiB (addresses) and 800 KiB (threads), a fifth at most.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kHandlerStack = 4 * 1024 * 1024;
#else
constexpr std::size_t kHandlerStack = 512 * 1024;
#endif

// Runs the job on a thread of its own that nobody joins; false when no such
// thread could be made (the job is then dropped here).
bool RunDetached(std::function<void()> job) {
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kHandlerStack);
  pthread_t thread;
  const int err = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      owned.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return false;
  owned.release();
  return true;
}

class Session;

}  // namespace

struct Server::State {
  http::Handler handler;
  Limits limits;
  std::function<void(const std::string&)> report;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  int sessions = 0;         // guarded by mu
  std::set<Session*> live;  // I/O thread only
  AtOnce atOnce;
  // The requests being worked on and those waiting for room for their
  // bodies, in the order they came (I/O thread only).
  std::size_t bodyBytesAtWork = 0;
  std::size_t atWork = 0;
  std::deque<std::shared_ptr<Session>> waitingForRoom;
  // Requests worked on together, or one large body, since the free pages
  // were last looked at: what leaves free pages behind worth giving back.
  bool burst = false;
  Trimmer trimmer;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> s, tcp::socket socket) : s_(std::move(s)), stream_(std::move(socket)) {
    // Whatever is buffered and not yet taken by the parser: a header, or a
    // chunk-size line and the trailer after the last one, each within its
    // own bound, checked before the buffer could fill.
    buffer_.max_size(s_->limits.maxHeaderBytes + s_->limits.maxChunkLineBytes + 64);
    std::lock_guard lock(s_->mu);
    ++s_->sessions;
  }
  ~Session() {
    s_->live.erase(this);
    // Closes that come during a burst are looked at with it, once it is over,
    // not a trim for each.
    if (heldMost_ >= kWorthGivingBack) {
      if (s_->atWork == 0 && s_->waitingForRoom.empty()) s_->trimmer.Wake();
      else s_->burst = true;
    }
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

  // Shutdown closes the connections on which nothing of a request has
  // arrived, and those that have given their last answer. A request of which
  // a byte has come is read to its end, run and answered.
  void CloseIfIdle() {
    if (lingering_) return Close();
    if (!awaiting_ || BytesWaiting()) return;
    // Cancelled rather than closed: the read under way may have taken the
    // first bytes already, its completion still to run. That completion
    // closes the connection when the cancel left it nothing, and reads the
    // request on when it brought bytes.
    beast::error_code ec;
    stream_.socket().cancel(ec);
    if (ec) Close();
  }

 private:
  static std::string Refusal(int status) {
    return Canned(status, "text/plain; charset=utf-8", std::to_string(status) + " " + http::StatusText(status));
  }

  void ReadRequest() {
    // During a stop, only a request of which bytes have come already.
    if (s_->stopping && !NextRequestBegun()) return Close();
    busy_ = false;
    awaiting_ = true;
    headerDone_ = false;
    headerBytes_ = 0;
    parser_.emplace(s_->limits.maxHeaderBytes, s_->limits.maxBodyBytes, s_->limits.maxChunkLineBytes);
    // The parser stops after the header, which is judged before any body.
    parser_->eager(false);
    stream_.expires_after(s_->limits.headerTimeout);
    Parse();
  }

  // Hands the parser what is buffered (a pipelined request may be there
  // already), then reads on while it needs more. Whatever the parser or the
  // framework's field list throws on the way, over bytes a client chose,
  // ends this request alone.
  void Parse() {
    if (buffer_.size() > 0) awaiting_ = false;
    try {
      while (buffer_.size() > 0 && !parser_->is_done()) {
        beast::error_code ec;
        parser_->Feeding(static_cast<const char*>(buffer_.data().data()));
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        // Until the header is complete the parser stops at its end, so what
        // it took is header, whichever read brought it.
        if (!headerDone_) headerBytes_ += used;
        if (ec == bhttp::error::need_more) break;
        if (ec) return Refuse(ec);
        // Every byte of the trailer counts, as every byte of the header does
        // (the space around a field's value among them).
        if (parser_->is_done() && parser_->TrailerBytes(used) > s_->limits.maxHeaderBytes) return Reply(Refusal(431));
        if (!headerDone_ && parser_->is_header_done()) {
          headerDone_ = true;
          if (headerBytes_ > s_->limits.maxHeaderBytes) return Reply(Refusal(431));
          switch (OnHeader()) {
            case Next::Read: break;
            case Next::Wait: return;  // a reply or a 100 Continue is on its way
          }
        }
        if (used == 0) break;
      }
      if (parser_->is_done()) return Process();
      // The framework's own limit is on what one put sees; the bound is on
      // the whole header, taken and still waiting, however it was cut up.
      if (!headerDone_ && headerBytes_ + buffer_.size() > s_->limits.maxHeaderBytes) return Reply(Refusal(431));
      if (const int status = FramingFault()) return Reply(Refusal(status));
    } catch (const std::length_error&) {
      // A field beyond what the field list holds.
      return Reply(Refusal(431));
    } catch (...) {
      Report("reading a request");
      return Reply(Refusal(400));
    }
    const std::size_t room = buffer_.max_size() - buffer_.size();
    // Unreachable while the bounds hold; a full buffer is never grown.
    if (room == 0) return Reply(Refusal(headerDone_ ? 400 : 431));
    // A read asks for room as the client shows it needs it: a connection
    // that sends a little costs a little.
    const std::size_t want = std::min(room, readSize_);
    stream_.async_read_some(
        buffer_.prepare(want),
        [self = shared_from_this(), want](beast::error_code ec, std::size_t n) { self->OnRead(ec, n, want); });
  }

  void OnRead(beast::error_code ec, std::size_t n, std::size_t asked) {
    // The client went quiet past its time, went away, or ended mid-request.
    if (ec) return Close();
    buffer_.commit(n);
    if (n == asked) readSize_ = std::min(readSize_ * 2, kMostRead);
    heldMost_ = std::max(heldMost_, buffer_.capacity() + header_.Bytes() + parser_->FieldBytes());
    Parse();
  }

  // What the bytes waiting for the parser say about a chunked body: a
  // chunk-size line longer than its bound is refused with 400, a trailer
  // longer than the header bound with 431, before either is read whole.
  int FramingFault() const {
    if (!headerDone_ || !parser_->chunked()) return 0;
    const auto data = buffer_.data();
    const std::string_view pending(static_cast<const char*>(data.data()), data.size());
    // The line end that closes the previous chunk's data comes first.
    std::size_t at = pending.rfind("\r\n", 0) == 0 ? 2 : 0;
    const std::size_t eol = pending.find("\r\n", at);
    const std::size_t line = (eol == std::string_view::npos ? pending.size() : eol) - at;
    if (line > s_->limits.maxChunkLineBytes) return 400;
    if (eol == std::string_view::npos) return 0;
    // Only the last chunk (a size of zeros) waits with its line complete:
    // for the trailer after it.
    while (at < eol && pending[at] == '0') ++at;
    const bool last = at == eol || !std::isxdigit(static_cast<unsigned char>(pending[at]));
    if (last && pending.size() - (eol + 2) > s_->limits.maxHeaderBytes) return 431;
    return 0;
  }

  enum class Next { Read, Wait };

  Next OnHeader() {
    const auto& msg = parser_->get();
    const auto& counts = parser_->Counts();
    // RFC 9112 6.3: when chunked is not the last transfer coding the body's
    // length cannot be known, and reading on would run the body's bytes as
    // a request of their own.
    const bool transferCoded = counts.transferEncodings > 0;
    const std::size_t codings = counts.codings, chunkedCodings = counts.chunkedCodings, hosts = counts.hosts;
    // Chunked applied twice is no framing either (RFC 9112 6.1).
    if (transferCoded && (!parser_->chunked() || chunkedCodings > 1)) {
      Reply(Refusal(400));
      return Next::Wait;
    }
    // RFC 9112 3.2: an HTTP/1.1 request names its host exactly once, no
    // request names two, and the one named is an authority.
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11) ||
        (hosts == 1 && !ValidHost(std::string_view(msg[bhttp::field::host].data(), msg[bhttp::field::host].size())))) {
      Reply(Refusal(400));
      return Next::Wait;
    }
    // The authority of an absolute-form target stands in for the Host field,
    // so it is held to the same rule.
    if (const auto authority = SplitTarget(std::string_view(msg.target().data(), msg.target().size())).authority;
        authority && !ValidHost(*authority)) {
      Reply(Refusal(400));
      return Next::Wait;
    }
    // RFC 9112 6.1: chunked is the one coding this server takes off; any
    // other would reach the operations still applied to the body.
    if (codings > chunkedCodings) {
      Reply(Refusal(501));
      return Next::Wait;
    }
    // RFC 9112 6.1: an HTTP/1.0 sender knows no transfer codings, so an
    // intermediary between may have framed the message otherwise; the message
    // is answered, and whatever follows it is not read as a request.
    faultyFraming_ = transferCoded && msg.version() < 11;
    // The fields as the header gave them; trailer fields, which must not pass
    // for header fields (a Content-Type, say), are never among them.
    header_ = parser_->TakeFields();
    parser_->eager(true);
    if (parser_->is_done()) return Next::Read;
    stream_.expires_after(s_->limits.bodyTimeout);
    // RFC 9110 10.1.1: an HTTP/1.0 client knows no interim answers and sends
    // its body without waiting for one.
    if (msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        ec ? self->Close() : self->Guarded([&] { self->Parse(); });
      });
      return Next::Wait;
    }
    return Next::Read;
  }

  // A refusal the server makes on its own, before any handler runs.
  void Refuse(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Reply(Refusal(413));
    if (ec == bhttp::error::header_limit) return Reply(Refusal(431));
    Reply(Refusal(400));
  }

  void Reply(std::string raw) {
    busy_ = false;
    auto text = std::make_shared<std::string>(std::move(raw));
    stream_.expires_after(std::chrono::seconds(5));
    net::async_write(stream_, net::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
      ec ? self->Close() : self->Linger();
    });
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
    // An answer that needs nothing but the request is made here and now,
    // with no thread of its own.
    if (s_->atOnce) {
      if (const http::Handler now = s_->atOnce(req)) {
        http::BufferedResponse w;
        Handle(now, w, req);
        return Guarded([&] { Respond(std::move(w)); });
      }
    }
    WatchClient();
    bodyBytes_ = std::min(req.body.size(), s_->limits.maxBodyBytesAtWork);
    request_ = std::move(req);
    // A request without a body never waits; one with a body waits behind
    // those that came before it, whatever their size.
    if (bodyBytes_ > 0 &&
        (!s_->waitingForRoom.empty() || s_->bodyBytesAtWork + bodyBytes_ > s_->limits.maxBodyBytesAtWork))
      return s_->waitingForRoom.push_back(shared_from_this());
    Begin();
  }

  // Runs the read request's handler on a thread of its own; its answer is
  // written back here, on the I/O thread.
  void Begin() {
    begun_ = true;
    s_->bodyBytesAtWork += bodyBytes_;
    if (++s_->atWork > 1 || bodyBytes_ >= kLargeBody) s_->burst = true;
    bool started = false;
    try {
      started = RunDetached([self = shared_from_this(), req = std::move(*request_)]() mutable {
        http::BufferedResponse w;
        Handle(self->s_->handler, w, req);
        // What the request held goes before its room is given back.
        req = http::Request{};
        try {
          auto ex = self->stream_.get_executor();
          // The session goes on the I/O thread, never here.
          net::post(ex, [self = std::move(self), w = std::move(w)]() mutable {
            self->Guarded([&] { self->Respond(std::move(w)); });
          });
        } catch (...) {
          // Nothing to answer with; the connection ends with the server.
        }
      });
    } catch (...) {}
    request_.reset();
    if (!started) {
      // No thread to spare: tell the client rather than leave it hanging.
      Done();
      cancel_();
      Reply(Refusal(503));
    }
  }

  // The request's room is free again: requests with bodies that waited for
  // it begin, in the order they came, while it holds theirs.
  void Done() {
    if (!std::exchange(begun_, false)) return;
    s_->bodyBytesAtWork -= bodyBytes_;
    --s_->atWork;
    auto& waiting = s_->waitingForRoom;
    while (!waiting.empty() && s_->bodyBytesAtWork + waiting.front()->bodyBytes_ <= s_->limits.maxBodyBytesAtWork) {
      const auto next = std::move(waiting.front());
      waiting.pop_front();
      next->Guarded([&] { next->Begin(); });
    }
    if (s_->atWork == 0 && waiting.empty() && std::exchange(s_->burst, false)) s_->trimmer.Wake();
  }

  static void Handle(const http::Handler& handler, http::BufferedResponse& w, http::Request& req) {
    try {
      handler(w, req);
    } catch (...) {
      if (!w.Written()) http::Error(w, http::StatusText(500), 500);
    }
  }

  // A client whose connection is reset while its request waits or runs
  // cancels the request's context, so operations that honour it can stop
  // early; the request still runs. The client may have sent more first, or
  // finished sending (a half-close, as "nc -N" does, after which it still
  // waits for the answer): those bytes stay where they are until the answer
  // is written, and only the connection's error state is watched (urgent
  // data, which the system reports the same way, is taken out of its way).
  void WatchClient() {
    if (!watching_) {
      watching_ = true;
      stream_.socket().async_wait(tcp::socket::wait_error, [self = shared_from_this()](beast::error_code ec) {
        self->watching_ = false;
        if (ec) return;
        if (self->busy_) {
          self->NoteIfGone();
          if (!self->clientGone_) self->WatchClient();
        }
      });
    }
    // A reset that came before the watch began is seen by no wait.
    NoteIfGone();
  }

  void NoteIfGone() {
    if (clientGone_) return;
    const int fd = stream_.socket().native_handle();
    pollfd p{fd, POLLPRI, 0};
    if (::poll(&p, 1, 0) != 1) return;
    if (p.revents & (POLLERR | POLLHUP)) {
      clientGone_ = true;
      cancel_();
    } else if (p.revents & POLLPRI) {
      // Urgent data wakes the watch too, and goes on doing so, at once each
      // time, until it is read. Read here, it is missed by nobody: the data
      // stream leaves the urgent byte out whether it is read or not.
      char urgent;
      (void)::recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    }
  }

  // Bytes of a request after the one read: parsed already or not, or still
  // with the system.
  bool NextRequestBegun() { return buffer_.size() > 0 || BytesWaiting(); }

  bool BytesWaiting() {
    char c;
    return ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void Respond(http::BufferedResponse w) {
    Done();
    cancel_();
    if (clientGone_) return Close();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    const int status = w.Status();
    res->result(static_cast<unsigned>(status));
    res->version(11);
    for (const auto& [name, value] : w.Head().Fields()) {
      const beast::string_view n(name.data(), name.size()), v(value.data(), value.size());
      if (beast::iequals(n, "Content-Length") || beast::iequals(n, "Connection")) continue;
      res->insert(n, v);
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
    // A stop ends keeping the connection, unless the next request has begun
    // to arrive already (pipelined behind this one, say).
    const bool keep = keepAlive_ && (!s_->stopping || NextRequestBegun());
    res->keep_alive(keep);
    stream_.expires_after(std::chrono::seconds(30));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (!keep) return self->Linger();
      self->Guarded([&] { self->ReadRequest(); });
    });
  }

  // Runs one step of this connection; a failure in it (an answer the
  // framework cannot hold, say) ends this connection with a 500 when nothing
  // of an answer has gone out yet, and never the server.
  template <class F>
  void Guarded(F&& step) {
    try {
      step();
    } catch (...) {
      Report("answering a request");
      if (busy_) {
        busy_ = false;
        return Reply(Refusal(500));
      }
      Close();
    }
  }

  void Report(const char* doing) {
    if (!s_->report) return;
    try {
      s_->report(std::string("failure while ") + doing + " from " + remote_ + ": " + recovery::CurrentExceptionText() +
                 "; the connection was closed");
    } catch (...) {}
  }

  // After the last answer: this side is shut, and what the client still
  // sends is read and dropped for a short while, so that the close does not
  // reset the connection (and take the answer with it) while the client's
  // bytes are unread.
  void Linger() {
    busy_ = false;
    awaiting_ = false;
    lingering_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerTime;
    lingerLeft_ = kLingerBytes;
    Drain();
  }

  void Drain() {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(lingerUntil_ - std::chrono::steady_clock::now());
    if (left.count() <= 0 || lingerLeft_ == 0) return Close();
    stream_.expires_after(std::min<std::chrono::milliseconds>(left, kLingerQuiet));
    buffer_.consume(buffer_.size());
    const std::size_t room = std::min<std::size_t>(buffer_.max_size(), 16 * 1024);
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->lingerLeft_ -= std::min(n, self->lingerLeft_);
      self->Drain();
    });
  }

  void Close() {
    busy_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // What the memory a closed connection held must come to before the free
  // pages are looked at.
  static constexpr std::size_t kWorthGivingBack = 16 * 1024;
  static constexpr std::size_t kLeastRead = 4 * 1024, kMostRead = 64 * 1024;

  // glibc's initial threshold for giving a block a mapping of its own; a
  // body that large leaves free pages worth giving back.
  static constexpr std::size_t kLargeBody = 128 * 1024;

  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::chrono::milliseconds kLingerQuiet{500};
  static constexpr std::size_t kLingerBytes = 1024 * 1024;

  std::shared_ptr<Server::State> s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<BoundedParser> parser_;
  http::Header header_;  // of the request being read
  std::string remote_;
  bool busy_ = false;
  bool awaiting_ = false;        // the first byte of a request, none of it come yet
  bool lingering_ = false;       // after the last answer
  bool headerDone_ = false;      // of the request being read
  std::size_t headerBytes_ = 0;  // of its header, taken by the parser so far
  bool keepAlive_ = false;
  bool faultyFraming_ = false;  // of the request being read
  bool head_ = false;
  bool clientGone_ = false;
  bool watching_ = false;                 // for a reset of the client
  std::optional<http::Request> request_;  // read, waiting for room for its body
  std::size_t bodyBytes_ = 0;             // of the request being worked on, counted against the room
  bool begun_ = false;                    // its handler's thread was started, its room not yet given back
  std::size_t readSize_ = kLeastRead;
  std::size_t heldMost_ = 0;  // bytes, at the most, of what was read and kept
  std::function<void()> cancel_;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::size_t lingerLeft_ = 0;
};

// Connections taken on in one turn of the I/O loop, beyond the one accepted.
constexpr int kAcceptAtOnce = 256;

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

// A connection that cannot be taken on (no memory for it) is closed with its
// socket; accepting goes on either way.
void TakeOn(const std::shared_ptr<Server::State>& s, tcp::socket socket) {
  try {
    int sessions;
    {
      std::lock_guard lock(s->mu);
      sessions = s->sessions;
    }
    if (sessions >= s->limits.maxConnections) RefuseBusy(std::move(socket));
    else std::make_shared<Session>(s, std::move(socket))->Start();
  } catch (...) {
    if (s->report) s->report("a connection could not be taken on: " + recovery::CurrentExceptionText());
  }
}

void Accept(const std::shared_ptr<Server::State>& s) {
  s->acceptor.async_accept([s](beast::error_code ec, tcp::socket socket) {
    if (s->stopping || !s->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: breathe, then go on accepting.
      try {
        auto timer = std::make_shared<net::steady_timer>(s->ioc, std::chrono::milliseconds(100));
        timer->async_wait([s, timer](beast::error_code) { Accept(s); });
        return;
      } catch (...) {
        return Accept(s);
      }
    }
    TakeOn(s, std::move(socket));
    // Every connection already waiting is taken on now, not one for each
    // turn of the loop: while many connections stream bodies in, a turn is
    // long, and a client that connects after them (a liveness check) would
    // wait for a turn of each of them first.
    for (int i = 0; i < kAcceptAtOnce && !s->stopping; ++i) {
      beast::error_code again;
      tcp::socket next(s->ioc);
      s->acceptor.accept(next, again);
      if (again) break;
      TakeOn(s, std::move(next));
    }
    Accept(s);
  });
}

}  // namespace

Server::Server(http::Handler handler, Limits limits, std::function<void(const std::string&)> report, AtOnce atOnce)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->atOnce = std::move(atOnce);
  state_->limits = limits;
  state_->report = std::move(report);
}

Server::~Server() {
  state_->stopping = true;
  state_->ioc.stop();
  state_->trimmer.Stop();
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
    // Accepting beside the waiting accept never blocks the loop.
    if (!ec) state_->acceptor.non_blocking(true, ec);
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
  // The steps of every connection catch their own failures; one that still
  // gets out of a completion ends the connection it belonged to (its state
  // goes with the handler), never the loop that serves the others.
  for (;;) {
    try {
      state_->ioc.run();
      break;
    } catch (...) {
      if (state_->report) {
        try {
          state_->report("failure on the I/O thread: " + recovery::CurrentExceptionText() +
                         "; its connection was closed");
        } catch (...) {}
      }
    }
  }
  // Stopped with completions still queued (the cancelled accept among them):
  // each holds the state, which owns the queue. Running them out lets the
  // state and its sockets go with the server.
  if (state_->stopping) {
    beast::error_code ec;
    state_->acceptor.close(ec);
    state_->ioc.restart();
    for (;;) {
      try {
        state_->ioc.poll();
        break;
      } catch (...) {}
    }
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
    for (Session* session : sessions) session->CloseIfIdle();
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
