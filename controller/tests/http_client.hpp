#pragma once
// A raw-socket HTTP client, for tests that talk to the server the way any
// client on the network would, and how the tests run the program.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qortest/Process.h"
#include "qortest/RawHttp.h"

namespace mirro::testing {

// One answer as the controller's tests read it, made from what the shared
// raw-socket client received.
struct HttpReply {
  HttpReply() = default;
  explicit HttpReply(const qortest::RawHttpReply& raw);
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // empty when absent
  bool Has(const std::string& name) const;
};

// A connected loopback socket, or -1.
int Connect(int port);
// Sends raw bytes and reads one answer (to its length, or to the close).
// halfClose: then shuts the sending side, as "nc -N" does, before reading.
HttpReply Exchange(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   bool halfClose = false);
// Closes the socket with a reset (no orderly end), as a client that is gone
// does.
void Reset(int fd);
// Reads one answer from an open socket.
HttpReply ReadReply(int fd, std::chrono::milliseconds timeout);
// A request with "Host" and "Connection: close"; a body gets its length.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "", bool withLength = true);
// The fixed and no-cache response headers, with their values, that every
// answer past the validator carries.
const std::vector<std::pair<std::string, std::string>>& FixedHeaders();

// A ceiling only: an idle machine listens within milliseconds.
bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The program with the stand-in's state file (none: not installed) and
// colour off, in a working folder.
std::vector<std::string> MirroArgs(const std::vector<std::string>& args);
qortest::ProcessOptions MirroOptions(const std::string& workdir, const std::string& standinState);

}  // namespace mirro::testing
