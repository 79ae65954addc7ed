#include "internal/recovery/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace mirro::recovery {
namespace {

std::mutex g_mu;
std::vector<std::function<void()>> g_hooks;
std::once_flag g_ran;

}  // namespace

void AtExit(std::function<void()> fn) {
  std::lock_guard lock(g_mu);
  g_hooks.push_back(std::move(fn));
}

void Exit(int code) {
  // A second caller waits here until the first has run the hooks.
  std::call_once(g_ran, [] {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(g_mu);
      hooks = g_hooks;
    }
    for (const auto& hook : hooks) hook();
  });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace mirro::recovery
