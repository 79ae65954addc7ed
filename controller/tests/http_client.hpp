#pragma once
// A raw-socket HTTP client and a running `mirro api start`, for tests that
// talk to the server the way any client on the network would.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mirro::testing {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // empty when absent
  bool Has(const std::string& name) const;
};

// A connected loopback socket, or -1.
int Connect(int port);
// Sends raw bytes and reads one answer (to its length, or to the close).
HttpReply Exchange(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Reads one answer from an open socket.
HttpReply ReadReply(int fd, std::chrono::milliseconds timeout);
// A request with "Host" and "Connection: close"; a body gets its length.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
                       bool withLength = true);
int FreePort();

// The program run beside the test, its output in a file.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::string& workdir, const std::string& standinState,
                const std::map<std::string, std::string>& env = {});
  ~ServerProcess();
  pid_t Pid() const { return pid_; }
  // Until the port accepts connections (or the program ended).
  bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exit code (128+N for a signal) once ended, -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);
  int Signal(int signal);
  std::string Output() const;
  bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_;
};

// Runs the program to its end; output of both streams.
struct RunOutcome {
  int code = -1;
  std::string out, err;
};
RunOutcome RunMirro(const std::vector<std::string>& args, const std::string& workdir, const std::string& standinState,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    const std::function<void()>& inChild = {});

}  // namespace mirro::testing
