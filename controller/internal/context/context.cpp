#include "internal/context/context.hpp"

#include <atomic>

namespace mirro::context {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::atomic<bool> cancelled{false};
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;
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

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context c;
  c.node_ = std::make_shared<Context::Node>();
  c.node_->parent = parent.node_;
  c.node_->cancellable = true;
  std::weak_ptr<Context::Node> weak = c.node_;
  return {c, [weak] {
            if (auto n = weak.lock()) n->cancelled.store(true);
          }};
}

Context WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  Context c;
  c.node_ = std::make_shared<Context::Node>();
  c.node_->parent = parent.node_;
  c.node_->deadline = deadline;
  return c;
}

}  // namespace mirro::context
