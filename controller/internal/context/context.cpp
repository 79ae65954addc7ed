/*
 * Builds contexts as linked nodes that share ownership of their parents, and answers queries by
 * walking from the newest node to the root. Cancellation and deadlines are noticed only when Err
 * is called; no timer runs. Once a context is returned, only its node's cancelled flag changes
 * here.
 */
#include "internal/context/context.hpp"

#include <atomic>

namespace mirro::context {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::atomic<bool> cancelled{false};
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;
  // A value node: its key and what is stored under it.
  std::optional<std::type_index> keyType;
  std::string keyText;
  std::any value;
};

Context Context::Background() {
  Context c;
  c.node_ = std::make_shared<Node>();
  return c;
}

Error Context::Err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancellable && n->cancelled.load()) return Canceled;
    if (n->deadline && Clock::now() >= *n->deadline) return DeadlineExceeded;
  }
  return {};
}

const std::any* Context::FindValue(std::type_index type, std::string_view text) const {
  // A node without a value has an empty keyType, which equals no type, so the walk passes it.
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->keyType == type && n->keyText == text) return &n->value;
  return nullptr;
}

Context WithValueOf(const Context& parent, std::type_index keyType, std::string keyText, std::any value) {
  Context c;
  c.node_ = std::make_shared<Context::Node>();
  c.node_->parent = parent.node_;
  c.node_->keyType = keyType;
  c.node_->keyText = std::move(keyText);
  c.node_->value = std::move(value);
  return c;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context c;
  c.node_ = std::make_shared<Context::Node>();
  c.node_->parent = parent.node_;
  c.node_->cancellable = true;
  // Weak, so that a kept cancel function does not hold the chain in memory; once the node is gone,
  // calling it does nothing.
  std::weak_ptr<Context::Node> weak = c.node_;
  return {c, [weak] {
            if (auto n = weak.lock()) n->cancelled.store(true);
          }};
}

Context WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  Context c;
  c.node_ = std::make_shared<Context::Node>();
  c.node_->parent = parent.node_;
  // Cannot extend the parent's: with 5 s there and 10 s here, Err reports DeadlineExceeded from 5
  // s.
  c.node_->deadline = deadline;
  return c;
}

}  // namespace mirro::context
