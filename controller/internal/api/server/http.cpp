/*
 * Stores header fields packed in one string and routes requests to handlers. Append writes each
 * field as length, name, length, value, and Iterator::Decode reads the same layout back, so the
 * two must change together. Lookups and edits go through that iterator. Router tries its own
 * routes, then its mounts, and only then answers 405 or 404; AsHandler wraps this dispatch in the
 * middlewares.
 */
#include "internal/api/server/http.hpp"

#include <strings.h>

#include <algorithm>

namespace mirro::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Lengths below 128 take one byte, so a tiny field's framing costs no more
// than the ": " and line end it had on the wire.
void PutLength(std::string& out, std::size_t n) {
  // Seven bits a byte, lowest first, with the high bit meaning that more follow: 300 becomes AC
  // 02, and TakeLength reads back 44 + (2 << 7) = 300.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Leaves at on the first byte after the length. It does not test for the end of text, so at must
// stand at the start of a length that PutLength wrote.
std::size_t TakeLength(const std::string& text, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto c = static_cast<unsigned char>(text[at++]);
    n |= static_cast<std::size_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) return n;
  }
}

void Append(std::string& text, std::string_view name, std::string_view value) {
  PutLength(text, name.size());
  text.append(name);
  PutLength(text, value.size());
  text.append(value);
}

}  // namespace

void Header::Iterator::Decode() {
  if (at_ >= text_->size()) {
    // Makes an iterator past the last field equal to the end iterator, and a further increment
    // stays there.
    next_ = at_ = text_->size();
    return;
  }
  std::size_t at = at_;
  const std::size_t nameSize = TakeLength(*text_, at);
  const std::string_view name(text_->data() + at, nameSize);
  at += nameSize;
  const std::size_t valueSize = TakeLength(*text_, at);
  field_ = {name, std::string_view(text_->data() + at, valueSize)};
  next_ = at + valueSize;
}

std::string Header::Get(std::string_view name) const {
  // The first field of the name wins. A missing field and an empty one both give an empty string;
  // Has tells them apart.
  for (const auto& [k, v] : Fields())
    if (SameName(k, name)) return std::string(v);
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : Fields())
    if (SameName(k, name)) return true;
  return false;
}

// Changes are one pass over the fields, whatever number of them go: a
// client's header may hold thousands of fields of one name.
void Header::Set(std::string_view name, std::string_view value) {
  if (!Has(name)) return Append(text_, name, value);
  std::string kept;
  kept.reserve(text_.size() + value.size());
  bool set = false;
  for (const auto& [k, v] : Fields()) {
    if (!SameName(k, name)) {
      Append(kept, k, v);
    } else if (!set) {
      // The first place keeps the new value; later duplicates go.
      Append(kept, k, value);
      set = true;
    }
  }
  // Replaced only after the loop, because k and v are views into the old text.
  text_ = std::move(kept);
}

void Header::Add(std::string_view name, std::string_view value) { Append(text_, name, value); }

void Header::Del(std::string_view name) {
  // Spares the copy when there is nothing to remove.
  if (!Has(name)) return;
  std::string kept;
  kept.reserve(text_.size());
  for (const auto& [k, v] : Fields())
    if (!SameName(k, name)) Append(kept, k, v);
  text_ = std::move(kept);
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier would describe another body. The headers and status come before Write,
  // which would otherwise fix the status at 200.
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void Router::Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }

void Router::Handle(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Router::Mount(std::string prefix, Handler handler) { mounts_.emplace_back(std::move(prefix), std::move(handler)); }

Handler Router::OwnRoute(const Request& r) const {
  for (const auto& route : routes_)
    if (route.path == r.routePath && route.method == r.method) return route.handler;
  return {};
}

void Router::Dispatch(ResponseWriter& w, Request& r) const {
  // An empty handler tests false and means that no route has both this path and this method.
  if (const Handler own = OwnRoute(r)) return own(w, r);
  const bool pathKnown =
      std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) { return route.path == r.routePath; });
  // Mounts are tried in the order they were added, and the first match takes the request. They
  // also come before the 405, so a mount can serve a method that this router's own route lacks.
  for (const auto& [prefix, handler] : mounts_) {
    if (r.routePath.compare(0, prefix.size(), prefix) != 0) continue;
    // The sub-router matches what follows the prefix, still rooted at "/".
    if (prefix != "/") r.routePath = r.routePath.substr(prefix.size() - (prefix.back() == '/' ? 1 : 0));
    // With prefix "/api", "/api/x" becomes "/x", while "/api" itself becomes empty and is set to
    // "/" here.
    if (r.routePath.empty()) r.routePath.push_back('/');
    return handler(w, r);
  }
  if (pathKnown) {
    w.WriteHeader(405);
    return;
  }
  Error(w, "404 page not found", 404);
}

Handler Router::AsHandler() {
  // Captures this, so the router must outlive the handler. With A added before B the result is
  // A(B(dispatch)); a middleware added after this call is not in it.
  Handler h = [this](ResponseWriter& w, Request& r) { Dispatch(w, r); };
  // The first middleware added is the outermost.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace mirro::http
