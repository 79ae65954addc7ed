#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qortest {

// An HTTP answer as it came off the wire: nothing is normalised, so field
// names keep their case and their order.
struct RawHttpReply {
  std::string raw;                       // every byte received
  bool closed = false;                   // the server ended the connection (EOF or reset) before the timeout
  std::chrono::milliseconds elapsed{0};  // from the connect to the end of the reading
  std::string statusLine;                // without its line end
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // everything after the blank line

  std::vector<std::string> fieldNames() const;
  // The first field of that exact name; empty when there is none.
  std::string field(const std::string& name) const;
  // The first field of that name in any letter case; empty when there is none.
  std::string fieldAnyCase(const std::string& name) const;
  // The code of the status line; 0 when no status line came.
  int status() const;
};

// Splits received bytes into status line, fields and body.
RawHttpReply parseRawHttpReply(std::string raw);

// A blocking TCP connection to 127.0.0.1; -1 when it cannot be made.
int connectLoopback(int port);
// Writes all the bytes (false on a failed write).
bool sendAll(int fd, const std::string& bytes);
// Reads until the peer closes or the time is up; `closed` tells which. What
// has arrived by then is taken, so a zero timeout reads what is there now.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr);

// Reads one answer from an open connection: to the end of the body its
// Content-Length gives (none after 204 or 304), else to the close. Without a
// complete header within the time the reply is empty (status 0).
RawHttpReply readRawHttpReply(int fd, std::chrono::milliseconds timeout);

// Connects, sends the bytes exactly as given, reads until the server closes
// and splits the answer. The connection is closed afterwards.
RawHttpReply rawHttpExchange(int port, const std::string& request,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Descriptors and threads of this process, for checks that a test left
// nothing behind.
int openDescriptorCount();
int threadCount();

}  // namespace qortest
