#include "http_client.hpp"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ppt_standin.hpp"
#include "qortest/Wait.h"

namespace mirro::testing {

HttpReply::HttpReply(const qortest::RawHttpReply& raw) : status(raw.status()), headers(raw.fields), body(raw.body) {}

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool HttpReply::Has(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

int Connect(int port) { return qortest::connectLoopback(port); }

void Reset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

HttpReply ReadReply(int fd, std::chrono::milliseconds timeout) {
  return HttpReply(qortest::readRawHttpReply(fd, timeout));
}

HttpReply Exchange(int port, const std::string& raw, std::chrono::milliseconds timeout, bool halfClose) {
  const int fd = qortest::connectLoopback(port);
  if (fd < 0) return {};
  // Sent while the answer is read: a server may answer (and close) before it
  // has read everything, and an answer read late could be lost to the reset
  // that the rest of the bytes then meet.
  std::thread sender([fd, &raw, halfClose] {
    if (qortest::sendAll(fd, raw) && halfClose) ::shutdown(fd, SHUT_WR);
  });
  HttpReply reply = ReadReply(fd, timeout);
  // A send still blocked on a server that reads no more ends here.
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return reply;
}

std::string RawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                       bool withLength) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  if (withLength && (!body.empty() || method == "POST"))
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

const std::vector<std::pair<std::string, std::string>>& FixedHeaders() {
  static const std::vector<std::pair<std::string, std::string>> fixed = {
      {"X-API-Version", MIRRO_VERSION},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "deny"},
      {"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0"},
      {"Pragma", "no-cache"},
      {"X-Accel-Expires", "0"},
  };
  return fixed;
}

bool WaitListening(int port, std::chrono::milliseconds timeout) {
  return qortest::waitUntil(
      [port] {
        const int fd = Connect(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      timeout, std::chrono::milliseconds(20));
}

std::vector<std::string> MirroArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv{MIRRO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

qortest::ProcessOptions MirroOptions(const std::string& workdir, const std::string& standinState) {
  qortest::ProcessOptions options;
  options.workingDirectory = workdir;
  options.env[standin::kStateEnv] = standinState;  // empty: removed
  options.env["NO_COLOR"] = "1";
  // A ceiling for a run that hangs, far past what a loaded machine needs;
  // it is no shorter than the 20 s a daemon start waits for its server.
  options.timeout = std::chrono::seconds(60);
  return options;
}

}  // namespace mirro::testing
