#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qortest {

struct ProcessOptions {
  // Added to (or replacing entries of) the test's own environment; an empty
  // value removes the variable.
  std::map<std::string, std::string> env;
  std::string workingDirectory;
  std::chrono::milliseconds timeout{30000};
  std::string standardInput;  // written, then closed
  // Standard input, output and error on one pseudo-terminal (in raw mode, so
  // the output arrives as written) instead of pipes; all of it lands in out.
  bool terminal = false;
};

struct ProcessResult {
  int exitCode = -1;  // code & 0xFF as the platform hands it over; 128+N for a signal
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds wallTime{0};
};

// Runs a program to its end (killed at the timeout) and collects its output.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program that runs beside the test; stopped (TERM, then KILL) when the
// object goes away. Its output goes to files so that it can never block.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
                    const ProcessOptions& options = {});
  // The standard streams are descriptors of the caller's, which keeps them
  // (-1 as input: the null device); readOut and readErr then read nothing.
  BackgroundProcess(const std::vector<std::string>& argv, int in, int out, int err, const ProcessOptions& options = {});
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  ~BackgroundProcess();

  pid_t pid() const { return child; }
  bool running();
  // Waits until the output file holds text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool fromStderr = false);
  std::string readOut() const;
  std::string readErr() const;
  // Sends the signal and waits for the end; answers the exit code.
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t child = -1;
  int status = -1;
  std::string outPath, errPath;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string dir;
};

// A program running under the executable name given (a copy of sleep in the
// folder, run for the seconds given), as the window services want the owner
// of a window to be.
BackgroundProcess runProgramNamed(const TempDir& dir, const std::string& name, int seconds);

std::string readFile(const std::string& path);
// Whether a thread of the process waits in that kernel function (its
// /proc wchan), for instance "wait_for_partner" in the open() of a FIFO.
bool threadWaitsIn(pid_t pid, const std::string& kernelFunction);
// A loopback port nobody listens on at the moment (TCP or UDP).
int freeLoopbackPort(bool udp = false);

// A loopback port held by a socket of ours while this object lives, so that
// nobody else can bind it: a port from freeLoopbackPort is free only for the
// moment, and a server of a test running beside may take it. Closed answers
// as a closed port does (a refused TCP connection; an ICMP port unreachable
// for UDP, as the socket takes datagrams from one other address alone);
// Silent takes what comes and never answers (a TCP listener that accepts
// nothing, a UDP socket that reads nothing).
class HeldLoopbackPort {
 public:
  enum class Answer { Closed, Silent };
  HeldLoopbackPort(bool udp, Answer answer);
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  int port() const { return number; }

 private:
  int fd = -1;
  int number = 0;
};

}  // namespace qortest
