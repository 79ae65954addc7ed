/*
 * Checks the logger's line layout, level filtering and escaping by running real LoggerWrapper
 * objects over a sink that stores each line in memory. The fixture pins the clock and the time
 * zone, so tests can compare whole lines, time included. Loggers made in one test share the
 * fixture's sink, and the process-wide level is global state that the fixture sets before each
 * test and puts back to Error afterwards. The fatal case runs in a child process, because the call
 * under test ends the process.
 */
#include "internal/log/logger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>

#include "internal/domain/domain.hpp"
#include "qortest/EnvGuard.h"

namespace mirro::log {
namespace {

// 2024-05-06T07:08:09Z
const auto kT = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));

class LoggerTest : public ::testing::Test {
 protected:
  // The environment guards are members, so TZ is already set when tzset makes the C library read
  // it; lines then end in Z instead of a local offset. The level is lowered to Trace so that
  // nothing is filtered unless a test raises it.
  void SetUp() override {
    ::tzset();
    sink_->write = [this](std::string_view l) { lines_.emplace_back(l); };
    sink_->now = [] { return kT; };
    SetGlobalLevel(Level::Trace);
  }
  void TearDown() override { SetGlobalLevel(Level::Error); }

  // Builds the wrapper directly, without NewLoggerWithSink, so lines carry no context fields and
  // colour follows the argument alone. The flag sits on the shared sink, so it also changes
  // loggers made earlier in the same test.
  std::shared_ptr<LoggerWrapper> Plain(bool color = false) {
    sink_->color = color;
    return std::make_shared<LoggerWrapper>(sink_, Level::Trace, std::vector<std::pair<std::string, Any>>{});
  }
  std::string Last() const { return lines_.empty() ? "" : lines_.back(); }

  qortest::EnvGuard tz_{"TZ", "UTC"};
  qortest::EnvGuard noColor_{"NO_COLOR", nullptr};
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LevelTagsAndTheProcessMinimum) {
  auto l = Plain();
  const Error boom = Error::New("boom");
  l->Trace("t");
  l->Debug("d");
  l->Info("i");
  l->Warn(boom, "w");
  l->Error(boom, "e");
  EXPECT_EQ(lines_, (std::vector<std::string>{"2024-05-06T07:08:09Z TRC t\n", "2024-05-06T07:08:09Z DBG d\n",
                                              "2024-05-06T07:08:09Z INF i\n", "2024-05-06T07:08:09Z WRN w error=boom\n",
                                              "2024-05-06T07:08:09Z ERR e error=boom\n"}));
  lines_.clear();
  // The logger's own level is still Trace here, so the three missing lines show that the process
  // level filters on its own.
  SetGlobalLevel(Level::Error);  // what the command line sets without verbose
  l->Trace("t");
  l->Info("i");
  l->Warn(boom, "w");
  l->Error(boom, "e");
  EXPECT_EQ(lines_, (std::vector<std::string>{"2024-05-06T07:08:09Z ERR e error=boom\n"}));
}

TEST_F(LoggerTest, FieldsErrorFirstThenSortedLastValueWinsBadListsDropped) {
  auto l = Plain();
  // The key k is given twice and only v2 survives. The error stands ahead of the sorted keys,
  // although a and b would sort before it.
  l->Warn(Error::New("bad"), "m", {"k", "v", "b", 2, "a", 1.5, "k", "v2"});
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z WRN m error=bad a=1.5 b=2 k=v2\n");
  // Three entries cannot form pairs, so the whole list goes, including the complete pair a=1. The
  // same happens below when a key is a number.
  l->Info("odd", {"a", 1, "b"});
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z INF odd\n");
  l->Info("key not text", {1, "a"});
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z INF key not text\n");
  l->Error(Error(), "no error field");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z ERR no error field\n");

  domain::Device d{"windows", "amd64"};
  // An error passed as a plain value is sorted under its own key, unlike the error argument. The
  // record's members come out in key order, which is how nlohmann::json stores objects by default.
  l->Info("kinds", {"rec", d, "err", Error::New("x y"), "none", nullptr, "flag", true, "n", -3});
  EXPECT_EQ(Last(),
            "2024-05-06T07:08:09Z INF kinds err=x y flag=true n=-3 none=null "
            "rec={\"Architecture\":\"amd64\",\"Os\":\"windows\"}\n");
}

// Outside input (a path, a window title) may hold bytes that are not UTF-8;
// writing a line must never fail on them.
TEST_F(LoggerTest, IllFormedUtf8IsReplacedWhereverItIsWritten) {
  auto l = Plain();
  // The literal is split because a hex escape takes in every hex digit that follows, and c is one.
  // The byte 0xff cannot occur in valid UTF-8.
  const std::string bad =
      "d\xff"
      "ck";
  // EF BF BD is U+FFFD, the replacement character, which stands in for the single bad byte.
  const std::string shown =
      "d\xef\xbf\xbd"
      "ck";
  domain::SlideShow show;
  show.FilePath = bad;
  // The record is the risky part: nlohmann::json throws by default when it serialises a string
  // that is not UTF-8. The bad text goes through message, error, text field and record in one
  // call.
  ASSERT_NO_THROW(l->Warn(Error::New(bad), "open " + bad, {"path", bad, "show", show}));
  const std::string line = Last();
  EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
  EXPECT_NE(line.find(" WRN open " + shown + " error=" + shown + " path=" + shown + " show={"), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"FilePath\":\"" + shown + "\""), std::string::npos) << line;
  ASSERT_NO_THROW(l->With({"view", show})->Info("child"));
  EXPECT_NE(Last().find(shown), std::string::npos);
}

// Control characters of outside text would steer the terminal or split the
// line: the message, every field and the error show them escaped.
TEST_F(LoggerTest, ControlCharactersAreEscapedWhereverTheyAreWritten) {
  auto l = Plain();
  // Holds an escape sequence that clears the screen, a line feed, and U+009B, a C1 control written
  // as two UTF-8 bytes.
  const std::string raw = "a\x1b[2J\nb\xc2\x9b";
  const std::string shown = "a\\x1b[2J\\nb\\u009b";
  // The JSON form escapes C0 itself; DEL and C1 are left to the line.
  const nlohmann::json record = {{"w", "t\x01\x7f\xc2\x9b"}};
  l->Warn(Error::New(raw), raw, {"name", raw, "rec", record});
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z WRN " + shown + " error=" + shown + " name=" + shown +
                        " rec={\"w\":\"t\\u0001\\x7f\\u009b\"}\n");
  l->With({"k", raw})->Info("child");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z INF child k=" + shown + "\n");
  // The line feed inside the text is escaped, but the final one is taken as the end of the line.
  l->Write(raw + "\n");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z " + shown + "\n");
}

TEST_F(LoggerTest, WithAddsFieldsToTheChildOnly) {
  auto parent = Plain();
  auto child = parent->With({"layer", "service"});
  // Repeats the key layer to show that the newer value replaces the inherited one. Logging through
  // child and parent afterwards proves that neither was changed.
  auto grandchild = child->With({"action", "X", "layer", "inner"});
  child->Info("c");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z INF c layer=service\n");
  grandchild->Info("g");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z INF g action=X layer=inner\n");
  parent->Info("p");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z INF p\n");
}

TEST_F(LoggerTest, ColourSequences) {
  auto l = Plain(true);
  // Time, level tag, field names and the error value each get their own colour and a reset, while
  // the message and ordinary values stay plain. The Debug tag below has no colour at all.
  l->Warn(Error::New("boom"), "msg", {"k", "v"});
  EXPECT_EQ(Last(),
            "\x1b[90m2024-05-06T07:08:09Z\x1b[0m \x1b[33mWRN\x1b[0m msg \x1b[36merror=\x1b[0m\x1b[1;31mboom\x1b[0m "
            "\x1b[36mk=\x1b[0mv\n");
  l->Debug("d");
  EXPECT_EQ(Last(), "\x1b[90m2024-05-06T07:08:09Z\x1b[0m DBG d\n");
  l->Trace("t");
  EXPECT_EQ(Last(), "\x1b[90m2024-05-06T07:08:09Z\x1b[0m \x1b[34mTRC\x1b[0m t\n");
}

TEST_F(LoggerTest, ColourOnlyForDevOnATerminalWithoutNoColorOrADumbTerm) {
  struct Case {
    const char* env;
    const char* noColor;
    const char* term;
    bool terminal;
    bool color;
  };
  // The fourth case sets NO_COLOR to an empty text, which counts as unset and keeps colour on. The
  // last differs from the first only in lacking a terminal.
  for (const Case c : {Case{"dev", nullptr, nullptr, true, true}, Case{"prod", nullptr, nullptr, true, false},
                       Case{"dev", "1", nullptr, true, false}, Case{"dev", "", nullptr, true, true},
                       Case{"dev", nullptr, "dumb", true, false}, Case{"dev", nullptr, "xterm", true, true},
                       Case{"dev", nullptr, nullptr, false, false}}) {
    SCOPED_TRACE(c.env + std::string("/") + (c.noColor ? c.noColor : "unset") + "/" + (c.term ? c.term : "unset") +
                 (c.terminal ? "/terminal" : "/no terminal"));
    // Both guards must stand before the logger is built, since building it is what decides on
    // colour. They last for one round of the loop.
    qortest::EnvGuard noColor("NO_COLOR", c.noColor);
    qortest::EnvGuard term("TERM", c.term);
    sink_->terminal = c.terminal;
    auto l = NewLoggerWithSink(c.env, sink_);
    l->Info("x");
    EXPECT_EQ(Last().find('\x1b') != std::string::npos, c.color);
  }
}

TEST_F(LoggerTest, ProcessContextFieldsInOrderAndNewLoggerSetsTheMinimum) {
  auto l = NewLoggerWithSink("prod", sink_);
  l->Info("x");
  const std::string line = Last();
  // A missing git_commit needs no check of its own: npos is the largest value, so the comparison
  // with tool would fail.
  const auto env = line.find(" app_env=prod"), git = line.find(" git_commit="), tool = line.find(" toolchain_version=");
  ASSERT_NE(env, std::string::npos);
  ASSERT_NE(tool, std::string::npos);
  EXPECT_LT(env, git);
  EXPECT_LT(git, tool);

  // The returned logger is dropped, as only its effect on the process level matters here.
  NewLogger("dev", false);
  EXPECT_EQ(GlobalLevel(), Level::Error);
  NewLogger("dev", true);
  EXPECT_EQ(GlobalLevel(), Level::Trace);
}

TEST_F(LoggerTest, SetLogLevelNamesNumbersAndRefusals) {
  struct Case {
    const char* name;
    Level after;
    const char* error;
  };
  // Each case starts from Warn, so Warn as the result means the name was refused and the level
  // left alone. The empty name is accepted as NoLevel. The long negative number exceeds 64 bits,
  // yet is reported as out of bounds, while 12abc is not a number at all.
  const Case cases[] = {
      {"INFO", Level::Info, ""},
      {"disabled", Level::Disabled, ""},
      {"", Level::NoLevel, ""},
      {"-1", Level::Trace, ""},
      {"verbose", Level::Warn, "Unknown Level String: 'verbose', defaulting to NoLevel"},
      {"200", Level::Warn, "Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {"-129", Level::Warn, "Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
      {"-99999999999999999999", Level::Warn, "Out-Of-Bounds Level: '-99999999999999999999', defaulting to NoLevel"},
      {"12abc", Level::Warn, "Unknown Level String: '12abc', defaulting to NoLevel"},
  };
  auto l = Plain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetGlobalLevel(Level::Warn);
    // Called on the logger, yet it is the process level that changes.
    EXPECT_EQ(l->SetLogLevel(c.name).Text(), c.error);
    EXPECT_EQ(GlobalLevel(), c.after);
  }
}

TEST_F(LoggerTest, DisabledOwnLevelAndWriterFaces) {
  // The process level is Trace here, so only the logger's own level can be hiding the line.
  auto disabled = std::make_shared<LoggerWrapper>(sink_, Level::Disabled, std::vector<std::pair<std::string, Any>>{});
  EXPECT_TRUE(disabled->IsDisabled());
  disabled->Error(Error::New("x"), "hidden");
  EXPECT_TRUE(lines_.empty());

  auto l = Plain();
  EXPECT_FALSE(l->IsDisabled());
  // The count covers the caller's bytes, line feed included, and not the time put before them. No
  // level tag is written.
  auto [n, err] = l->Write("hello\n");
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(err);
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z hello\n");
  l->Printf("%d items in %s", 3, "deck");
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z DBG 3 items in deck\n");
  // A space goes between two neighbours only when neither is text: 1 and 2 are parted, a1 and 2b
  // are joined.
  l->Print({"a", 1, 2, "b"});
  EXPECT_EQ(Last(), "2024-05-06T07:08:09Z DBG a1 2b\n");
}

TEST_F(LoggerTest, FatalWritesFlushesAndExitsWithOne) {
  // The threadsafe style starts the test program afresh for the child, instead of going on from a
  // fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sink writes to stderr because that is the stream a death test matches; lines stored in
  // memory would be lost with the child. The pattern also demands that close runs after the line
  // is written.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<Sink>();
        sink->write = [](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); };
        sink->close = [] { std::fputs("closed\n", stderr); };
        sink->now = [] { return kT; };
        LoggerWrapper(sink, Level::Trace, {}).Fatal(Error::New("gone"), "fatal");
      },
      ::testing::ExitedWithCode(1), "FTL fatal error=gone\nclosed");
}

}  // namespace
}  // namespace mirro::log
