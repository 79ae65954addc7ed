#include "internal/signals/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <list>
#include <mutex>
#include <thread>

namespace mirro::signals {
namespace {

std::mutex g_mu;
std::list<std::shared_ptr<Receiver>> g_receivers;
// The first request of the process (0: none yet). A program runs one command,
// so a request means "stop" whenever it comes: one that arrives before a
// receiver subscribes (a server still starting up) must not be lost.
int g_first = 0;

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) Deliver(sig);
      }
    }).detach();
  });
}

std::shared_ptr<void> Subscribe(Receiver receiver) {
  auto entry = std::make_shared<Receiver>(std::move(receiver));
  int missed;
  {
    std::lock_guard lock(g_mu);
    g_receivers.push_back(entry);
    missed = g_first;
  }
  // Under the one lock, a request either finds the entry or is seen here.
  if (missed) (*entry)(missed);
  return std::shared_ptr<void>(nullptr, [entry](void*) {
    std::lock_guard lock(g_mu);
    g_receivers.remove(entry);
  });
}

void Deliver(int signal) {
  std::list<std::shared_ptr<Receiver>> receivers;
  {
    std::lock_guard lock(g_mu);
    if (!g_first) g_first = signal;
    receivers = g_receivers;
  }
  for (const auto& r : receivers) (*r)(signal);
}

}  // namespace mirro::signals
