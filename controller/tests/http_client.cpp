#include "http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ppt_standin.hpp"
#include "qortest/Wait.h"

namespace mirro::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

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

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply ReadReply(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string data;
  HttpReply reply;
  std::size_t headerEnd = std::string::npos;
  long length = -1;
  for (;;) {
    if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::istringstream head(data.substr(0, headerEnd));
      std::string line;
      std::getline(head, line);
      if (line.size() > 12) reply.status = std::atoi(line.c_str() + 9);
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
      }
      const std::string len = reply.Header("Content-Length");
      if (!len.empty()) length = std::atol(len.c_str());
      else if (reply.status == 204 || reply.status == 304) length = 0;
    }
    if (headerEnd != std::string::npos && length >= 0 &&
        data.size() >= headerEnd + 4 + static_cast<std::size_t>(length))
      break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return HttpReply{};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return HttpReply{};
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (headerEnd == std::string::npos) return HttpReply{};
  reply.body = data.substr(headerEnd + 4, length >= 0 ? static_cast<std::size_t>(length) : std::string::npos);
  return reply;
}

HttpReply Exchange(int port, const std::string& raw, std::chrono::milliseconds timeout, bool halfClose) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < raw.size()) {
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer before it has read everything
    sent += static_cast<std::size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  HttpReply reply = ReadReply(fd, timeout);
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
  options.timeout = std::chrono::seconds(20);
  return options;
}

}  // namespace mirro::testing
