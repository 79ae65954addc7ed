#include "internal/sync/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "qortest/Wait.h"

namespace {

using mirro::sync::SharedMutex;
using namespace std::chrono_literals;

// A thread that takes the lock one way, notes that it holds it, and keeps it
// until told to let go.
class Holder {
 public:
  Holder(SharedMutex& mu, bool exclusive, std::string name, std::vector<std::string>& order, std::mutex& orderMu)
      : thread_([&, exclusive, name] {
          if (exclusive) mu.lock();
          else mu.lock_shared();
          {
            std::lock_guard lock(orderMu);
            order.push_back(name);
          }
          in_ = true;
          qortest::waitUntil([&] { return release_.load(); }, 120s, 1ms);
          if (exclusive) mu.unlock();
          else mu.unlock_shared();
        }) {}
  ~Holder() {
    release_ = true;
    thread_.join();
  }
  bool In() const { return in_; }
  void Release() { release_ = true; }

 private:
  std::atomic<bool> in_{false}, release_{false};
  std::thread thread_;
};

constexpr auto kCeiling = 60s;

TEST(SharedMutex, ReadersThatCameWhileAWriterWaitedGoInBeforeTheNextWriter) {
  SharedMutex mu;
  std::vector<std::string> order;
  std::mutex orderMu;
  auto waiting = [&](std::size_t readers, std::size_t writers) {
    return qortest::waitUntil(
        [&] {
          const auto w = mu.Waiters();
          return w.readers == readers && w.writers == writers;
        },
        kCeiling, 1ms);
  };

  Holder first(mu, false, "first reader", order, orderMu);
  ASSERT_TRUE(qortest::waitUntil([&] { return first.In(); }, kCeiling, 1ms));
  Holder writer(mu, true, "writer", order, orderMu);
  ASSERT_TRUE(waiting(0, 1));
  // A writer waits: a reader that comes now waits behind it.
  Holder late(mu, false, "late reader", order, orderMu);
  ASSERT_TRUE(waiting(1, 1));
  Holder later(mu, false, "later reader", order, orderMu);
  ASSERT_TRUE(waiting(2, 1));
  Holder next(mu, true, "next writer", order, orderMu);
  ASSERT_TRUE(waiting(2, 2));

  first.Release();
  ASSERT_TRUE(qortest::waitUntil([&] { return writer.In(); }, kCeiling, 1ms));
  EXPECT_FALSE(late.In());
  writer.Release();
  // Both waiting readers go in together, and the next writer waits for them.
  ASSERT_TRUE(qortest::waitUntil([&] { return late.In() && later.In(); }, kCeiling, 1ms));
  EXPECT_TRUE(waiting(0, 1));
  EXPECT_FALSE(next.In());
  late.Release();
  EXPECT_FALSE(next.In());
  later.Release();
  ASSERT_TRUE(qortest::waitUntil([&] { return next.In(); }, kCeiling, 1ms));
  next.Release();

  std::lock_guard lock(orderMu);
  const std::vector<std::string> expected{"first reader", "writer", "late reader", "later reader", "next writer"};
  // The two readers that went in together may have noted it in either order.
  ASSERT_EQ(order.size(), expected.size());
  EXPECT_EQ(order[0], expected[0]);
  EXPECT_EQ(order[1], expected[1]);
  EXPECT_EQ(order[4], expected[4]);
}

TEST(SharedMutex, WritersGoInTheOrderTheyAsked) {
  SharedMutex mu;
  std::vector<std::string> order;
  std::mutex orderMu;
  mu.lock();
  std::vector<std::unique_ptr<Holder>> writers;
  for (int i = 0; i < 5; ++i) {
    writers.push_back(std::make_unique<Holder>(mu, true, std::to_string(i), order, orderMu));
    ASSERT_TRUE(
        qortest::waitUntil([&] { return mu.Waiters().writers == static_cast<std::size_t>(i + 1); }, kCeiling, 1ms));
  }
  mu.unlock();
  for (auto& w : writers) {
    ASSERT_TRUE(qortest::waitUntil([&] { return w->In(); }, kCeiling, 1ms));
    w->Release();
  }
  writers.clear();
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// Neither side is kept out by the other's steady flow: threads of one kind
// take the lock in overlapping turns, and one of the other kind must get in
// while they go on. Kept out, it would get in only when they stop, which the
// ceiling brings about.
struct FlowRow {
  const char* name;
  bool flowExclusive;  // what the crowd takes
  int crowd;
};

class SharedMutexFlow : public ::testing::TestWithParam<FlowRow> {};

TEST_P(SharedMutexFlow, TheOtherSideGetsInWhileTheCrowdGoesOn) {
  const FlowRow row = GetParam();
  SharedMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<long> turns{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < row.crowd; ++i) {
    crowd.emplace_back([&] {
      while (!stop) {
        if (row.flowExclusive) {
          std::unique_lock lock(mu);
          std::this_thread::sleep_for(200us);
        } else {
          std::shared_lock lock(mu);
          std::this_thread::sleep_for(200us);
        }
        ++turns;
      }
    });
  }
  ASSERT_TRUE(qortest::waitUntil([&] { return turns >= 20L * row.crowd; }, kCeiling, 1ms));
  std::atomic<bool> in{false};
  std::thread ceiling([&] {
    if (!qortest::waitUntil([&] { return in.load(); }, kCeiling, 5ms)) stop = true;
  });
  for (int i = 0; i < 20; ++i) {
    if (row.flowExclusive) {
      std::shared_lock lock(mu);
    } else {
      std::unique_lock lock(mu);
    }
  }
  const bool whileTheyWent = !stop;
  in = true;
  ceiling.join();
  const long atEntry = turns;
  const bool wentOn = whileTheyWent && qortest::waitUntil([&] { return turns > atEntry + row.crowd; }, kCeiling, 1ms);
  stop = true;
  for (auto& t : crowd) t.join();
  EXPECT_TRUE(whileTheyWent) << "kept out until the crowd stopped";
  EXPECT_TRUE(wentOn);
}

INSTANTIATE_TEST_SUITE_P(Sides, SharedMutexFlow,
                         ::testing::Values(FlowRow{"TwoWriters", true, 2}, FlowRow{"EightReaders", false, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
