#pragma once
// Cancellation, and values, carried from the command line or a request down
// to the actions. Contexts are immutable chains; cancelling a parent cancels
// every context derived from it, and a value stored in one is seen by every
// context derived from it, until a later one stores another under its key.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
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

  // The value stored under the key nearest up the chain; none when no
  // context of the chain stores one. A key is a text of a type of its
  // owner's (with Text()): keys of two types never meet, whatever their texts.
  template <class Key>
  const std::any* Value(const Key& key) const {
    return FindValue(typeid(Key), key.Text());
  }

  struct Node;

 private:
  const std::any* FindValue(std::type_index type, std::string_view text) const;

  std::shared_ptr<Node> node_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithDeadline(const Context&, Clock::time_point);
  friend Context WithValueOf(const Context&, std::type_index, std::string, std::any);
};

// A child that is cancelled when the returned function runs (idempotent).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
Context WithDeadline(const Context& parent, Context::Clock::time_point deadline);
Context WithValueOf(const Context& parent, std::type_index keyType, std::string keyText, std::any value);
// A child that carries the value under the key.
template <class Key>
Context WithValue(const Context& parent, const Key& key, std::any value) {
  return WithValueOf(parent, typeid(Key), std::string(key.Text()), std::move(value));
}

}  // namespace mirro::context
