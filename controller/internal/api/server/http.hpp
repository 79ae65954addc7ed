#pragma once
// The HTTP vocabulary the controller's API is written in: requests, a
// response writer that fixes the status on first use, handlers, middlewares
// and a router with mountable sub-routers.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/context/context.hpp"

namespace mirro::http {

// Header names compare without regard to letter case. A client's header may
// hold thousands of tiny fields: they are kept one after another in one
// text, each behind its two lengths, so that a field costs about the bytes it
// took on the wire rather than two strings and a list node of its own.
class Header {
 public:
  // A field as kept; valid until the header next changes.
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    Iterator(const std::string* text, std::size_t at) : text_(text), at_(at) { Decode(); }
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    Iterator& operator++() {
      at_ = next_;
      Decode();
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    void Decode();
    const std::string* text_;
    std::size_t at_, next_ = 0;
    Field field_;
  };
  struct FieldRange {
    Iterator first, last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };

  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // In insertion order; a name set twice keeps its first place.
  FieldRange Fields() const { return {{&text_, 0}, {&text_, text_.size()}}; }
  // The memory the fields take.
  std::size_t Bytes() const { return text_.capacity(); }

 private:
  std::string text_;
};

struct Request {
  std::string method;
  std::string target;      // as received, query included (absolute form too)
  std::string path;        // the target's path
  std::string routePath;   // what routers match; starts as path
  std::string proto;       // "HTTP/1.1"
  std::string host;        // the authority of an absolute-form target, else the Host field
  std::string remoteAddr;  // "address:port"
  Header header;
  std::string body;
  // The body as the validator decoded it, so that it is parsed once; none
  // when nothing decoded it.
  std::shared_ptr<const nlohmann::json> bodyJSON;
  std::string requestId;  // set by the request-id stage
  context::Context ctx = context::Context::Background();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, fixing status 200 when none was written.
  virtual void Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Standard text of a status ("Not Found").
std::string StatusText(int status);

// The plain-text error reply: text and a line feed, nosniff, no length.
void Error(ResponseWriter& w, std::string_view text, int status);

// Routes by method and path. Middlewares added with Use wrap the whole
// router, so they see every request before any route is looked up.
class Router {
 public:
  void Use(Middleware mw);
  void Handle(std::string method, std::string path, Handler handler);
  // The route registered with Handle for the request's method and routing
  // path, as registered (no middleware of this router's around it); none
  // when the request would go to a mount or be refused.
  Handler OwnRoute(const Request& r) const;
  // Everything under prefix ("/" mounts everything) goes to handler.
  void Mount(std::string prefix, Handler handler);
  // The router as one handler; built once, after all routes are added.
  Handler AsHandler();

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  void Dispatch(ResponseWriter& w, Request& r) const;

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, Handler>> mounts_;
};

// A writer that keeps everything in memory until the server sends it.
class BufferedResponse final : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
  }
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool Written() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  const Header& Head() const { return header_; }

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace mirro::http
