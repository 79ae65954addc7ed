// The engine's log stream: its own debug category, silent until its level is
// turned on, and the in-process sink that tests read.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/QorLog.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;

namespace {

struct Written {
  std::string category;
  GstDebugLevel level;
  std::string file;
  std::string function;
  std::string text;
};

// Takes the framework's debug lines in place of its default output while it
// lives, and puts the category's threshold back.
class FrameworkLog {
 public:
  FrameworkLog() {
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&FrameworkLog::take, this, nullptr);
  }
  ~FrameworkLog() {
    gst_debug_remove_log_function(&FrameworkLog::take);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    gst_debug_unset_threshold_for_name(kLogCategoryName);
  }
  std::vector<Written> lines() {
    std::lock_guard lock(mutex);
    return written;
  }

 private:
  static void take(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function, gint,
                   GObject*, GstDebugMessage* message, gpointer self) {
    auto* log = static_cast<FrameworkLog*>(self);
    std::lock_guard lock(log->mutex);
    log->written.push_back(
        {gst_debug_category_get_name(category), level, file, function, gst_debug_message_get(message)});
  }
  std::mutex mutex;
  std::vector<Written> written;
};

// Counts how often a line was formatted.
struct Counted {
  int* count;
};
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
  ++*counted.count;
  return out << "counted";
}

void writeLine(int* formatted) { QOR_LOG() << "Invalid video bitrate [" << Counted{formatted} << "] kbps"; }

}  // namespace

TEST(EngineLog, TheCategoryShowsTheLinesFromLevelFourOnly) {
  FrameworkLog framework;
  logEnabled();
  EXPECT_EQ(std::string(kLogCategoryName), "corvant");
  bool listed = false;
  GSList* categories = gst_debug_get_all_categories();
  for (GSList* item = categories; item; item = item->next)
    listed =
        listed || std::string(gst_debug_category_get_name(static_cast<GstDebugCategory*>(item->data))) == "corvant";
  g_slist_free(categories);
  EXPECT_TRUE(listed);

  struct Case {
    GstDebugLevel threshold;
    bool shown;
  } cases[] = {{GST_LEVEL_NONE, false}, {GST_LEVEL_FIXME, false}, {GST_LEVEL_INFO, true}, {GST_LEVEL_MEMDUMP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    gst_debug_set_threshold_for_name(kLogCategoryName, c.threshold);
    const size_t before = framework.lines().size();
    int formatted = 0;
    writeLine(&formatted);
    const auto lines = framework.lines();
    // Below the level nothing is even formatted.
    EXPECT_EQ(formatted, c.shown ? 1 : 0);
    ASSERT_EQ(lines.size(), before + (c.shown ? 1 : 0));
    if (!c.shown) continue;
    const Written& line = lines.back();
    EXPECT_EQ(line.category, "corvant");
    EXPECT_EQ(line.level, GST_LEVEL_INFO);
    EXPECT_EQ(line.text, "Invalid video bitrate [counted] kbps");
    EXPECT_NE(line.file.find("QorLog_test.cpp"), std::string::npos) << line.file;
    EXPECT_EQ(line.function, "writeLine");
  }
}

TEST(EngineLog, TheSinkGetsTheLinesWhetherTheCategoryIsOnOrNot) {
  FrameworkLog framework;
  for (GstDebugLevel threshold : {GST_LEVEL_NONE, GST_LEVEL_INFO}) {
    SCOPED_TRACE(threshold);
    gst_debug_set_threshold_for_name(kLogCategoryName, threshold);
    qortest::LogCapture log;
    int formatted = 0;
    writeLine(&formatted);
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Invalid video bitrate [counted] kbps"});
    EXPECT_EQ(framework.lines().size(), threshold == GST_LEVEL_INFO ? 1u : 0u);
  }
}
