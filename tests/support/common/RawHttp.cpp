/*
 * Exchanges raw bytes with a server on the loopback interface and cuts what comes back into an
 * HTTP reply. rawHttpExchange owns its socket and reads to the close, while readRawHttpReply works
 * on the caller's descriptor and stops where the body ends, so the connection can stay open. Both
 * pass the bytes to parseRawHttpReply and fill in closed and elapsed afterwards, as the parser
 * leaves them at their defaults. The readers fix a deadline once and recompute the time left
 * before polling, so a trickle of bytes cannot stretch it.
 */
#include "qortest/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace qortest {

using Clock = std::chrono::steady_clock;

std::vector<std::string> RawHttpReply::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name);
  return names;
}

// A field sent with an empty value looks the same as a missing one here; fieldNames tells them
// apart.
std::string RawHttpReply::field(const std::string& name) const {
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name) return value;
  }
  return {};
}

std::string RawHttpReply::fieldAnyCase(const std::string& name) const {
  for (const auto& [fieldName, value] : fields) {
    if (strcasecmp(fieldName.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

int RawHttpReply::status() const {
  // "HTTP/1.1 200 ..."
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return 0;
  // The code starts at offset 9 and atoi stops at the space behind it, so "HTTP/1.1 404 Not Found"
  // gives 404.
  return std::atoi(statusLine.c_str() + 9);
}

RawHttpReply parseRawHttpReply(std::string raw) {
  RawHttpReply reply;
  reply.raw = std::move(raw);
  const auto headEnd = reply.raw.find("\r\n\r\n");
  const std::string head = reply.raw.substr(0, headEnd);
  if (headEnd != std::string::npos) reply.body = reply.raw.substr(headEnd + 4);
  size_t at = 0;
  bool first = true;
  // With <= even empty input runs once and sets an empty status line. For a head "A\r\nB" at goes
  // 0, 3, 6 and so passes the size of 4, which ends the loop.
  while (at <= head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    if (first) {
      reply.statusLine = line;
      first = false;
    } else if (!line.empty()) {
      const auto colon = line.find(':');
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A line without a colon is kept whole as a name with an empty value, since substr(0, npos)
      // takes all of it.
      reply.fields.emplace_back(line.substr(0, colon), value);
    }
    at = end + 2;
  }
  return reply;
}

int connectLoopback(int port) {
  // Close-on-exec keeps the descriptor out of programs the test starts, which would otherwise hold
  // the connection open after our close.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string received;
  const auto end = Clock::now() + timeout;
  bool ended = false;
  char chunk[65536];
  bool late = false;
  while (!ended) {
    // Once the time is up, one more look takes what has already arrived: a
    // zero timeout reads what is there now instead of nothing at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      if (late) break;
      late = true;
      left = 0;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      received.append(chunk, size_t(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ended = true;  // end of stream, or a reset
    }
  }
  if (closed) *closed = ended;
  return received;
}

RawHttpReply readRawHttpReply(int fd, std::chrono::milliseconds timeout) {
  const auto begin = Clock::now();
  const auto end = begin + timeout;
  std::string data;
  size_t headEnd = std::string::npos;
  long long length = -1;  // of the body, once the header tells
  bool closed = false;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      const RawHttpReply head = parseRawHttpReply(data.substr(0, headEnd + 4));
      const std::string declared = head.fieldAnyCase("Content-Length");
      if (!declared.empty()) {
        length = std::atoll(declared.c_str());
      } else if (head.status() == 204 || head.status() == 304) {
        length = 0;
      }
    }
    // With the blank line at offset 40 and a declared length of 5, the reply is complete at 40 + 4
    // + 5 = 49 bytes. A length still at -1 keeps the loop reading until the close.
    if (headEnd != std::string::npos && length >= 0 && data.size() >= headEnd + 4 + size_t(length)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Running out of time drops what was received, even a complete header with a short body; a
    // close at that point still yields a reply.
    if (left <= 0) return {};
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;  // end of stream, or a reset
      break;
    }
    data.append(chunk, size_t(n));
  }
  if (headEnd == std::string::npos) return {};
  // Cuts off bytes beyond the declared body. The min matters after an early close, where resize
  // would otherwise pad the body with zero bytes.
  if (length >= 0) data.resize(std::min(data.size(), headEnd + 4 + size_t(length)));
  RawHttpReply reply = parseRawHttpReply(std::move(data));
  reply.closed = closed;
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  return reply;
}

RawHttpReply rawHttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const auto begin = Clock::now();
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  bool closed = false;
  // A server that refuses the request may close while it is still being
  // sent; what it answered (if anything) is read all the same.
  sendAll(fd, request);
  // The timeout starts only after the sending, whereas elapsed counts from before the connect and
  // can therefore exceed it.
  std::string raw = readUntilClosed(fd, timeout, &closed);
  close(fd);
  RawHttpReply reply = parseRawHttpReply(std::move(raw));
  reply.closed = closed;
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  return reply;
}

namespace {
// Errors go to the error code instead of being thrown, so a folder that cannot be opened counts 0.
// For /proc/self/fd the iterator's own descriptor is counted too, which cancels out when two
// counts are compared.
int entriesOf(const char* folder) {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}
}  // namespace

int openDescriptorCount() { return entriesOf("/proc/self/fd"); }
int threadCount() { return entriesOf("/proc/self/task"); }

}  // namespace qortest
