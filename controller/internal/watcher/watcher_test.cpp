// The presentation watcher on the kernel's real file notifications.

#include "internal/watcher/watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "internal/command/api/api.hpp"
#include "qortest/Process.h"
#include "standin_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deck_ = (dir_ / "deck.pptx").string();
    std::ofstream(deck_) << "slides=3\n";
    mirro::log::SetGlobalLevel(mirro::log::Level::Trace);
  }
  void TearDown() override { mirro::log::SetGlobalLevel(mirro::log::Level::Error); }

  // Runs the watcher task on path, applies change, and tells whether the
  // task ended by itself: within a ceiling far past a loaded machine's need
  // when it should (it returns as soon as the task ends), within a span well
  // past the rename pause when it should not. That span can only miss a
  // wrong end on a slow machine, never make one up.
  bool EndsAfter(const std::string& path, const std::string& name, const std::function<void()>& change, bool expected) {
    auto [w, err] = mirro::watcher::Watcher::New();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(w->Add(path)) << path;
    auto done =
        std::async(std::launch::async, [&, w = w] { mirro::command::handleFileWatcher(w, log_.Logger(), name); });
    change();
    const bool ended = done.wait_for(expected ? 30s : 600ms) == std::future_status::ready;
    w->Close();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "closing ends the task";
    return ended;
  }

  qortest::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string deck_;
  mirro::testing::CapturedLog log_;
};

TEST_F(WatcherTest, ReportsTheFileGoingAwayAndNothingElse) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& dir, const std::string& deck)> change;
    std::string report;  // empty: not reported
  };
  const std::vector<Row> rows = {
      {"removed", [](const fs::path&, const std::string& deck) { fs::remove(deck); }, "was removed"},
      {"renamed away", [](const fs::path& dir, const std::string& deck) { fs::rename(deck, dir / "moved.pptx"); },
       "was renamed"},
      {"saved over by rename",
       [](const fs::path& dir, const std::string& deck) {
         std::ofstream(dir / ".~tmp123") << "slides=4\n";
         fs::rename(dir / ".~tmp123", deck);
       },
       ""},
      {"saved in place", [](const fs::path&, const std::string& deck) { std::ofstream(deck, std::ios::app) << "x"; },
       ""},
      // Back by the next call: a copy made in between would be a window in
      // which a descheduled test overran the pause.
      {"renamed away and back within the pause",
       [](const fs::path& dir, const std::string& deck) {
         fs::rename(deck, dir / "backup.pptx");
         fs::rename(dir / "backup.pptx", deck);
       },
       ""},
      {"mode changed", [](const fs::path&, const std::string& deck) { ::chmod(deck.c_str(), 0600); }, ""},
      {"another file removed",
       [](const fs::path& dir, const std::string&) {
         std::ofstream(dir / "b.pptx") << "x";
         fs::remove(dir / "b.pptx");
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(deck_, std::ios::trunc) << "slides=3\n";
    log_.lines->clear();
    const bool ended = EndsAfter(
        deck_, "deck.pptx", [&] { row.change(dir_, deck_); }, !row.report.empty());
    EXPECT_EQ(ended, !row.report.empty());
    if (!row.report.empty()) {
      EXPECT_TRUE(log_.Contains("ERR file watcher error error=file '" + deck_ + "' " + row.report))
          << log_.Lines().size();
    } else {
      EXPECT_FALSE(log_.Contains("file watcher error"));
    }
  }
}

TEST_F(WatcherTest, AnEmptyPathWatchesTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  std::ofstream("notes") << "x";
  // The base name of an empty path is "."; a file without a dot is ignored,
  // and said to be once: the server's own output may be such a file.
  bool ended = EndsAfter(
      "", ".",
      [] {
        for (int i = 0; i < 5; ++i) std::ofstream("notes", std::ios::app) << "x";
        fs::remove("notes");
      },
      false);
  EXPECT_FALSE(ended);
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("TRC Ignoring event for file: notes") != std::string::npos; }),
            1);
  ended = EndsAfter(
      "", ".", [] { fs::remove("deck.pptx"); }, true);
  fs::current_path(before);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log_.Contains("file 'deck.pptx' was removed"));
}

TEST_F(WatcherTest, AMissingPathCannotBeWatched) {
  auto [w, err] = mirro::watcher::Watcher::New();
  ASSERT_FALSE(err);
  EXPECT_EQ(w->Add((dir_ / "gone.pptx").string()).Text(), "no such file or directory");
}

}  // namespace
