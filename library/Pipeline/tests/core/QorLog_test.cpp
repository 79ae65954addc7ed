// The engine's log stream: its own debug category, silent until its level is
// turned on, and the in-process sink that tests read.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "core/QorLog.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;

namespace {

// The framework's debug output (its default writer, on standard error)
// while it lives, in plain text; the category's threshold is put back after.
class FrameworkLog {
 public:
  FrameworkLog() : colorMode(gst_debug_get_color_mode()) {
    gst_debug_set_color_mode(GST_DEBUG_COLOR_MODE_OFF);
    std::fflush(stderr);
    saved = dup(2);
    file = std::tmpfile();
    if (file) dup2(fileno(file), 2);
  }
  ~FrameworkLog() {
    std::fflush(stderr);
    if (saved >= 0) dup2(saved, 2);
    if (saved >= 0) close(saved);
    if (file) std::fclose(file);
    gst_debug_set_color_mode(colorMode);
    gst_debug_unset_threshold_for_name(kLogCategoryName);
  }
  // The lines written so far.
  std::vector<std::string> lines() {
    std::fflush(stderr);
    std::vector<std::string> out;
    if (!file) return out;
    std::rewind(file);
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file)) {
      std::string line = buffer;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    std::fseek(file, 0, SEEK_END);
    return out;
  }

 private:
  GstDebugColorMode colorMode;
  int saved = -1;
  std::FILE* file = nullptr;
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
    // Level, category, place and the text as written.
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex(" *[0-9:.]+ +[0-9]+ +0x[0-9a-f]+ INFO +corvant QorLog_test\\.cpp:[0-9]+:writeLine: "
                                 "Invalid video bitrate \\[counted\\] kbps")))
        << lines.back();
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

namespace {
void writeWarning(int* formatted) { QOR_LOG_WARNING() << "Could not serialize lProperty " << Counted{formatted}; }
}  // namespace

// A warning is written at the WARNING level: shown from level two, where
// the category's INFO lines are not.
TEST(EngineLog, WarningsShowFromLevelTwo) {
  FrameworkLog framework;
  struct Case {
    GstDebugLevel threshold;
    bool warningShown, infoShown;
  } cases[] = {{GST_LEVEL_NONE, false, false},
               {GST_LEVEL_ERROR, false, false},
               {GST_LEVEL_WARNING, true, false},
               {GST_LEVEL_INFO, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    gst_debug_set_threshold_for_name(kLogCategoryName, c.threshold);
    const size_t before = framework.lines().size();
    int warnings = 0, infos = 0;
    writeWarning(&warnings);
    writeLine(&infos);
    EXPECT_EQ(warnings, c.warningShown ? 1 : 0);
    EXPECT_EQ(infos, c.infoShown ? 1 : 0);
    const auto lines = framework.lines();
    ASSERT_EQ(lines.size(), before + (c.warningShown ? 1 : 0) + (c.infoShown ? 1 : 0));
    if (!c.warningShown) continue;
    EXPECT_TRUE(std::regex_match(
        lines[before],
        std::regex(" *[0-9:.]+ +[0-9]+ +0x[0-9a-f]+ WARN +corvant QorLog_test\\.cpp:[0-9]+:writeWarning: "
                   "Could not serialize lProperty counted")))
        << lines[before];
  }
}
