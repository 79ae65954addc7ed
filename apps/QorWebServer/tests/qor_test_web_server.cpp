// The web server with the stub route handlers, as a program of its own: for
// tests that read its standard output or change its process limits, and for
// the benchmark. Runs until SIGINT or SIGTERM; ends with 1 at once when it
// finds no port to listen on.
//
//   qor-test-web-server [ADDRESS [PORT]]
#include <signal.h>

#include <cstdlib>
#include <string>

#include "QorAppWebSrv.h"
#include "StubApi.h"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
  const auto port = uint16_t(argc > 2 ? std::atoi(argv[2]) : 53001);

  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signal is taken here alone.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  StubApi api;
  {
    QorAppWebSrv server(5);
    server.setListenAddress(address, port);
    api.install(server);
    server.start();
    // As the engine's web API mode: a server that listens nowhere ends.
    if (!server.waitUntilListening()) return 1;
    int signal = 0;
    sigwait(&ending, &signal);
    server.stop();
  }
  return 0;
}
