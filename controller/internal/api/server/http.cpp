#include "internal/api/server/http.hpp"

#include <strings.h>

#include <algorithm>

namespace mirro::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) return v;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) return true;
  return false;
}

// Removals are one pass over the fields, whatever number of them go: a
// client's header may hold thousands of fields of one name.
void Header::Set(std::string_view name, std::string value) {
  const auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const auto& field) { return SameName(field.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Later duplicates go: Set leaves one value.
  fields_.erase(
      std::remove_if(first + 1, fields_.end(), [&](const auto& field) { return SameName(field.first, name); }),
      fields_.end());
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return SameName(field.first, name); });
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

void Router::Dispatch(ResponseWriter& w, Request& r) const {
  bool pathKnown = false;
  for (const auto& route : routes_) {
    if (route.path != r.routePath) continue;
    pathKnown = true;
    if (route.method == r.method) return route.handler(w, r);
  }
  for (const auto& [prefix, handler] : mounts_) {
    if (r.routePath.compare(0, prefix.size(), prefix) != 0) continue;
    // The sub-router matches what follows the prefix, still rooted at "/".
    if (prefix != "/") r.routePath = r.routePath.substr(prefix.size() - (prefix.back() == '/' ? 1 : 0));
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
  Handler h = [this](ResponseWriter& w, Request& r) { Dispatch(w, r); };
  // The first middleware added is the outermost.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace mirro::http
