#pragma once
// Cancellation and request-scoped values carried from the command line or a
// request down to the actions. Contexts are immutable chains; cancelling a
// parent cancels every context derived from it.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "internal/errors/error.hpp"

namespace mirro::context {

inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, holds no values.
  static Context Background();

  // Canceled or DeadlineExceeded once done, no error before.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Keys are compared by type and text, so a package's private key type
  // never collides with another's.
  template <class Key>
  const std::any* Value(const Key& key) const {
    return Find(std::type_index(typeid(Key)), KeyText(key));
  }
  template <class Key>
  Context WithValue(const Key& key, std::any value) const {
    return Derive(std::type_index(typeid(Key)), KeyText(key), std::move(value));
  }

  struct Node;

 private:
  template <class Key>
  static std::string KeyText(const Key& key) {
    if constexpr (std::is_convertible_v<Key, std::string>) return std::string(key);
    else return std::string(key.value);
  }
  const std::any* Find(std::type_index type, const std::string& key) const;
  Context Derive(std::type_index type, std::string key, std::any value) const;

  std::shared_ptr<Node> node_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithDeadline(const Context&, Clock::time_point);
};

// A child that is cancelled when the returned function runs (idempotent).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
Context WithDeadline(const Context& parent, Context::Clock::time_point deadline);

}  // namespace mirro::context
