#pragma once
// Cancellation carried from the command line or a request down to the
// actions. Contexts are immutable chains; cancelling a parent cancels every
// context derived from it. What a command needs besides (the logger, the
// Application) it is given when it is made, not looked up here.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/errors/error.hpp"

namespace mirro::context {

inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled.
  static Context Background();

  // Canceled or DeadlineExceeded once done, no error before.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  struct Node;

 private:
  std::shared_ptr<Node> node_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithDeadline(const Context&, Clock::time_point);
};

// A child that is cancelled when the returned function runs (idempotent).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
Context WithDeadline(const Context& parent, Context::Clock::time_point deadline);

}  // namespace mirro::context
