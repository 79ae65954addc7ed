/*
 * Builds pipelines from argument strings and checks how construction fails, how they start and
 * stop, and how a manager finds them by id. The static plugins are registered once for the suite,
 * before its first test builds a pipeline. A small subclass of the manager opens its map to the
 * tests, taking the map's mutex for each access. Pipelines are passed around as shared pointers,
 * so a test may hold one beyond the manager that listed it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QorPipelinesManager.h"
#include "QorStaticPlugins.h"

using korr::qor::QorAppPipeline;

namespace {

const char kTestPipeline[] = "--video-source-type=test --audio-source-type=test --streaming-protocol=fake";

class Manager : public korr::qor::QorPipelinesManager {
 public:
  // A second add under the same id replaces the earlier pipeline, and the map gives up its share
  // of that one while the lock is held.
  void add(const std::string& id, std::shared_ptr<QorAppPipeline> pipeline) {
    std::lock_guard lock(mapMutex);
    pipelines[id] = std::move(pipeline);
  }
  // Copies the keys in the map's own order without sorting them, so the order the test sees is the
  // order in which the manager walks its pipelines.
  std::vector<std::string> ids() {
    std::lock_guard lock(mapMutex);
    std::vector<std::string> out;
    for (auto& entry : pipelines) out.push_back(entry.first);
    return out;
  }
};

class PipelinesManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { korr::qor::qorapp::registerStaticPlugins(); }
};

// Gives the text of the invalid_argument thrown by the constructor, or "" when construction
// succeeds. An exception of another type passes through and fails the calling test.
std::string constructionError(const std::string& arguments) {
  try {
    QorAppPipeline pipeline("p", arguments);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST_F(PipelinesManager, ConstructionFailuresCarryTheirText) {
  // The last row gets a different text from the others, so refused arguments can be told from
  // arguments that parse but give no pipeline.
  struct Case {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"--no-such-option", "Invalid pipeline arguments"},
      {"--video-source-type=test", "Invalid pipeline arguments"},  // no output URL
      {"--help", "Invalid pipeline arguments"},
      {"--streaming-protocol=snapshot --audio-source-id=-1 --video-source-type=test", "Fail to build the pipeline"},
  };
  for (const Case& c : cases) EXPECT_EQ(constructionError(c.arguments), c.error) << c.arguments;
  // The builder's own refusal of a source id that is no number keeps its text.
  EXPECT_NE(constructionError("--video-source-type=monitor --video-source-id=abc --streaming-protocol=fake"), "");
}

TEST_F(PipelinesManager, BuiltPipelineIsNamedAndMeasuredWithoutPrinting) {
  QorAppPipeline pipeline("cam-1", kTestPipeline);
  ASSERT_TRUE(pipeline.pipeline);
  EXPECT_EQ(pipeline.arguments, kTestPipeline);
  EXPECT_EQ(pipeline.pipeline->getName(), "cam-1");
  EXPECT_TRUE(pipeline.pipeline->isMetricsEnabled());
  EXPECT_TRUE(pipeline.metrics.empty());
  // Success is 0 for start() but true for stop(), hence the two kinds of check.
  ASSERT_EQ(pipeline.start(), 0);
  EXPECT_TRUE(pipeline.pipeline->isRunning());
  EXPECT_TRUE(pipeline.stop());
  EXPECT_FALSE(pipeline.pipeline->isRunning());
  EXPECT_TRUE(pipeline.stop());  // a second stop only renews the stop time
}

TEST_F(PipelinesManager, MapIsWalkedInIdOrderAndStopAllKeepsEntries) {
  Manager manager;
  for (const char* id : {"b", "a", "c"}) {
    auto pipeline = std::make_shared<QorAppPipeline>(id, kTestPipeline);
    ASSERT_EQ(pipeline->start(), 0);
    manager.add(id, pipeline);
  }
  EXPECT_EQ(manager.ids(), (std::vector<std::string>{"a", "b", "c"}));
  manager.stopAll();
  EXPECT_EQ(manager.ids(), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(manager.findPipeline(id)->pipeline->isRunning());
  EXPECT_EQ(manager.findPipeline("d"), nullptr);
}

TEST_F(PipelinesManager, HeldPipelineOutlivesTheManager) {
  std::shared_ptr<QorAppPipeline> held;
  {
    Manager manager;
    manager.add("x", std::make_shared<QorAppPipeline>("x", kTestPipeline));
    // The map and this pointer now share the pipeline; when the block ends the map's share goes
    // and this one alone keeps it running.
    held = manager.findPipeline("x");
    ASSERT_EQ(held->start(), 0);
  }
  EXPECT_TRUE(held->pipeline->isRunning());
  held.reset();  // stops it on the way out
}

// An id from a request target finds the pipeline that holds it as it
// stands; only when none does, the one that holds its percent-decoded form.
// A "%" that starts no escape leaves an id no pipeline holds.
TEST_F(PipelinesManager, TargetIdsFindTheirPipelineAsTheyStandThenDecoded) {
  Manager manager;
  // Both "a%20b" and "a b" are held, so asking for "a%20b" shows that the literal match comes
  // before the decoded one. Decoding happens once: "a%2520b" finds "a%20b", not "a b".
  const std::vector<std::string> held = {"my cam", "50%", "a%20b", "caf\xc3\xa9", "a/b", "", "a b"};
  for (const std::string& id : held) manager.add(id, std::make_shared<QorAppPipeline>(id, kTestPipeline));
  struct Case {
    std::string asked;
    const char* found;  // nullptr: none
  } cases[] = {
      {"my cam", "my cam"},
      {"my%20cam", "my cam"},
      {"50%", "50%"},
      {"50%25", "50%"},
      {"a%20b", "a%20b"},
      {"a%2520b", "a%20b"},
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"caf%c3%a9", "caf\xc3\xa9"},
      {"a%2Fb", "a/b"},
      {"a/b", "a/b"},
      {"", ""},
      {"my%20cam%", nullptr},
      {"x%zz", nullptr},
      {"%4", nullptr},
      {"my+cam", nullptr},
      {"my%2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // The look-up takes the id by reference and rewrites it to the form that matched, so it works
    // on a copy; after a miss the copy must be unchanged.
    std::string id = c.asked;
    const auto pipeline = manager.findPipelineNamedByTarget(id);
    if (!c.found) {
      EXPECT_EQ(pipeline, nullptr);
      EXPECT_EQ(id, c.asked);
      continue;
    }
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(id, c.found);
    EXPECT_EQ(pipeline, manager.findPipeline(c.found));
  }
}

}  // namespace
