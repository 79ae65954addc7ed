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
  {
    std::lock_guard lock(g_mu);
    g_receivers.push_back(entry);
  }
  return std::shared_ptr<void>(nullptr, [entry](void*) {
    std::lock_guard lock(g_mu);
    g_receivers.remove(entry);
  });
}

void Deliver(int signal) {
  std::list<std::shared_ptr<Receiver>> receivers;
  {
    std::lock_guard lock(g_mu);
    receivers = g_receivers;
  }
  for (const auto& r : receivers) (*r)(signal);
}

}  // namespace mirro::signals
