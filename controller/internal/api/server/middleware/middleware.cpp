/*
 * Builds the handler wrappers a request passes through before it reaches the API's routes, and the
 * JSON error answer used on the way. A stage takes the next handler and returns a new one, which
 * works on the request, calls next and may act again once next returns. Stages hand results on
 * through the request (requestId, remoteAddr, routePath, ctx) and the response headers, so order
 * counts: logging reads the id and address that other stages set. A preflight or an invalid
 * request is answered midway, without calling next.
 */
#include "internal/api/server/middleware/middleware.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "internal/api/jsontext.hpp"
#include "internal/recovery/recovery.hpp"

namespace mirro::middleware {
namespace {

// Remembers what passed through, for the request log.
class RecordingWriter final : public http::ResponseWriter {
 public:
  // Holds only a reference, so the wrapped writer must outlive this one; LoggerMiddleware makes it
  // on the stack for one call of next.
  explicit RecordingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override {
    // The first status stays: when a 200 is followed by a late 504 from Timeout, both are passed
    // to the inner writer but the log shows 200.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    // A body with no status before it counts as 200; 0 is left only when nothing was written.
    if (status_ == 0) status_ = 200;
    bytes_ += bytes.size();
    inner_.Write(bytes);
  }
  int status_ = 0;
  std::size_t bytes_ = 0;

 private:
  http::ResponseWriter& inner_;
};

bool IsIP(const std::string& text) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms. Text with a port or brackets
  // fails both parses.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string Trim(std::string s) {
  // On blanks alone this finds npos and erases everything; below, npos + 1 wraps to 0, and erasing
  // from 0 leaves the string empty.
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  return s;
}

const std::string& RequestIDPrefix() {
  // Made once, on the first call; initialising a static is thread-safe, which matters because
  // requests run on threads of their own.
  static const std::string prefix = [] {
    char host[256] = {};
    // The last byte of host is kept from gethostname, so a name cut short still ends in a zero.
    std::string name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "localhost";
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::string b64;
    // Twelve random bytes make sixteen base64 characters.
    for (int i = 0; i < 16; ++i) b64 += alphabet[rd() % 64];
    std::string kept;
    // Dropping '+' and '/' can leave fewer than ten characters. The refill draws from the first 62
    // letters and digits, which hold neither sign: 9 kept get one more, 13 kept are cut to 10.
    for (char c : b64)
      if (c != '+' && c != '/') kept += c;
    while (kept.size() < 10) kept += alphabet[rd() % 62];
    return name + "/" + kept.substr(0, 10);
  }();
  return prefix;
}

// Shared by requests on different threads, hence atomic: no two of them draw the same number.
std::atomic<std::uint64_t> g_requestSeq{0};

}  // namespace

void JSONError(http::ResponseWriter& w, std::string_view message, int status) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  // Set here as well, because a request the validator turns down never reaches the SetHeader stage
  // for it.
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(api::JSONText(std::string(message)) + "\n");
}

http::Middleware Recoverer() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      try {
        next(w, r);
      } catch (...) {
        const std::string what = recovery::CurrentExceptionText();
        std::fprintf(stderr, "panic: %s\n%s", what.c_str(), recovery::CurrentStack().c_str());
        std::fflush(stderr);
        if (r.header.Get("Connection") != "Upgrade") w.WriteHeader(500);
      }
    };
  };
}

http::Middleware RequestID() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      std::string id = r.header.Get("X-Request-Id");
      if (id.empty()) {
        char seq[32];
        // Counted up before use, so the first id ends in 000001. Past 999999 the number grows
        // wider, and 32 bytes hold the longest 64-bit value.
        std::snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(++g_requestSeq));
        id = RequestIDPrefix() + "-" + seq;
      }
      r.requestId = id;
      next(w, r);
    };
  };
}

http::Middleware RealIP() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      // The first header that is not empty decides: if it holds no IP address, the others are not
      // tried and remoteAddr stays as it was.
      std::string ip = r.header.Get("True-Client-IP");
      if (ip.empty()) ip = r.header.Get("X-Real-IP");
      if (ip.empty()) {
        const std::string forwarded = r.header.Get("X-Forwarded-For");
        // "a, b" gives "a". Without a comma find returns npos and substr takes the whole value.
        ip = Trim(forwarded.substr(0, forwarded.find(',')));
      }
      if (!ip.empty() && IsIP(ip)) r.remoteAddr = ip;
      next(w, r);
    };
  };
}

http::Middleware StripSlashes() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      // "/x/" becomes "/x" and "/x//" becomes "/x/"; the size check keeps "/" from turning into an
      // empty path.
      if (r.routePath.size() > 1 && r.routePath.back() == '/') r.routePath.pop_back();
      next(w, r);
    };
  };
}

http::Middleware LoggerMiddleware(log::LoggerPtr logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next](http::ResponseWriter& w, http::Request& r) {
      const auto start = std::chrono::steady_clock::now();
      RecordingWriter rec(w);
      logger->Info("new request received", {"requestId", r.requestId, "method", r.method, "host", r.host, "uri",
                                            r.target, "proto", r.proto, "remote-address", r.remoteAddr});
      // Later stages must write through rec; given w, they would leave the logged status and size
      // at 0.
      next(rec, r);
      // A steady clock is not moved by changes of the system time. The cast cuts to whole
      // milliseconds, so 1.9 ms is logged as 1.
      const auto latency =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      logger->Info("request responded", {"requestId", r.requestId, "status", rec.status_, "method", r.method, "host",
                                         r.host, "uri", r.target, "proto", r.proto, "remote-address", r.remoteAddr,
                                         "bytes", rec.bytes_, "latency", static_cast<std::int64_t>(latency)});
    };
  };
}

http::Middleware CorsMiddleware() {
  static const char* const allowed[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  auto isAllowed = [](std::string method) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* m : allowed)
      if (method == m) return true;
    return false;
  };
  return [isAllowed](http::Handler next) -> http::Handler {
    return [isAllowed, next](http::ResponseWriter& w, http::Request& r) {
      const std::string origin = r.header.Get("Origin");
      auto& h = w.Headers();
      // A preflight is an OPTIONS request with both an Origin and the method
      // it asks about; it is answered here and goes no further. Without an
      // Origin it is a plain OPTIONS request.
      if (r.method == "OPTIONS" && !origin.empty() && !r.header.Get("Access-Control-Request-Method").empty()) {
        h.Add("Vary", "Origin");
        h.Add("Vary", "Access-Control-Request-Method");
        h.Add("Vary", "Access-Control-Request-Headers");
        std::string method = r.header.Get("Access-Control-Request-Method");
        // A method outside the list is also answered 200, but without the allow headers, so the
        // browser does not send the real request.
        if (isAllowed(method)) {
          for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          h.Set("Access-Control-Allow-Origin", "*");
          h.Set("Access-Control-Allow-Methods", method);
          if (const std::string asked = r.header.Get("Access-Control-Request-Headers"); !asked.empty())
            h.Set("Access-Control-Allow-Headers", asked);
          // In seconds: a browser may reuse this answer for five minutes before it asks again.
          h.Set("Access-Control-Max-Age", "300");
        }
        w.WriteHeader(200);
        return;
      }
      // Added even without an Origin, since the answer differs by it and a shared cache must keep
      // the two apart.
      h.Add("Vary", "Origin");
      if (!origin.empty() && isAllowed(r.method)) {
        h.Set("Access-Control-Allow-Origin", "*");
        h.Set("Access-Control-Expose-Headers", "*");
      }
      next(w, r);
    };
  };
}

http::Middleware RequestValidatorMiddleware(std::shared_ptr<const openapi::Document> doc, log::LoggerPtr logger) {
  // Built once with the chain; the handlers share it across requests.
  auto validator = std::make_shared<openapi::RequestValidator>(std::move(doc));
  return [validator, logger](http::Handler next) -> http::Handler {
    return [validator, logger, next](http::ResponseWriter& w, http::Request& r) {
      if (auto finding = validator->Validate(r)) {
        logger->Error(Error::New(finding->message), "Request Validation failed");
        JSONError(w, finding->message, finding->status);
        return;
      }
      next(w, r);
    };
  };
}

http::Middleware Timeout(std::chrono::milliseconds timeout) {
  return [timeout](http::Handler next) -> http::Handler {
    return [timeout, next](http::ResponseWriter& w, http::Request& r) {
      r.ctx = context::WithDeadline(r.ctx, context::Context::Clock::now() + timeout);
      next(w, r);
      // Asks the context, not the handler: with a limit of 15 s, a handler that returns after 16 s
      // gets here even if it never looked at the deadline.
      if (Is(r.ctx.Err(), context::DeadlineExceeded)) w.WriteHeader(504);
    };
  };
}

http::Middleware SetHeader(std::string name, std::string value) {
  return [name, value](http::Handler next) -> http::Handler {
    return [name, value, next](http::ResponseWriter& w, http::Request& r) {
      // Set ahead of next, because a header added after the answer has begun comes too late.
      w.Headers().Set(name, value);
      next(w, r);
    };
  };
}

http::Middleware NoCache() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      // Without these conditions on the request, no later handler can answer 304 on their account.
      for (const char* h :
           {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"})
        r.header.Del(h);
      auto& h = w.Headers();
      h.Set("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
      h.Set("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
      h.Set("Pragma", "no-cache");
      h.Set("X-Accel-Expires", "0");
      next(w, r);
    };
  };
}

}  // namespace mirro::middleware
