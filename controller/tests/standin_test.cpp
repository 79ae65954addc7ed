// The stand-in's own promises: its state survives a killed process and is
// never silently replaced, and the values a script sets mean what the
// README says.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "internal/errors/errors.hpp"
#include "internal/recovery/recovery.hpp"
#include "standin_fixture.hpp"

namespace mirro::testing {
namespace {

using nlohmann::json;

class Standin : public StandinTest {};

// At every moment the file holds a whole state: what a process killed at
// that moment would leave behind. Read here without the lock, as the next
// process after a crash meets it.
TEST_F(Standin, AProcessKilledWhileWritingLeavesTheLastWholeState) {
  std::mt19937 random(7);
  int before = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    qortest::BackgroundProcess writer({STANDIN_WRITER, statePath_}, tmp_.file("writer.out"), tmp_.file("writer.err"));
    ASSERT_TRUE(writer.waitForOutput("written", std::chrono::seconds(30)));
    int broken = 0;
    for (int i = 0; i < 30; ++i) {
      const json seen = json::parse(qortest::readFile(statePath_), nullptr, false);
      broken += !seen.is_object() || !seen.contains("payload");
    }
    EXPECT_EQ(broken, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    writer.stop(SIGKILL);
    json s;
    ASSERT_NO_THROW(s = State());
    EXPECT_GT(s.value("counter", 0), before);
    EXPECT_EQ(s["payload"].get<std::string>().size(), 1u << 16);
    before = s.value("counter", 0);
  }
}

TEST_F(Standin, AnEmptyOrUnreadableStateFileIsAnErrorNotAFreshStart) {
  std::filesystem::remove(statePath_);
  EXPECT_EQ(State()["presentations"], json::array());  // no file yet: a fresh start
  struct Case {
    const char* name;
    std::string content;  // written as the state file; "/" makes it a folder
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"blank", " \n", "is empty"},
      {"cut off", "{\"running\":tr", "does not hold a JSON object"},
      {"not an object", "[1]", "does not hold a JSON object"},
      {"a folder", "/", "cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(statePath_);
    if (c.content == "/") std::filesystem::create_directory(statePath_);
    else std::ofstream(statePath_) << c.content;
    try {
      (void)State();
      ADD_FAILURE() << "read a broken state";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "stand-in: state file " + statePath_ + " " + c.error);
    }
    // Through the repository the call fails, and nothing is written over it.
    recovery::RepositoryDecorator repo(MakeRepo(MakeDeck("deck.pptx")), log_.Logger());
    auto [installed, err] = repo.IsPptInstalled();
    EXPECT_FALSE(installed);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    if (c.content != "/") {
      std::ifstream in(statePath_);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    }
  }
}

TEST_F(Standin, CreateInstanceFailsWithTheResultCodeItIsGiven) {
  const auto deck = MakeDeck("deck.pptx");
  // Signed as the constant is, or unsigned as the hexadecimal value reads.
  for (const json& code : {json(standin::kRpcUnavailable), json(0x800706BAu)}) {
    SCOPED_TRACE(code.dump());
    Update([&](json& s) { s["fail"]["CreateInstance"] = code; });
    auto repo = MakeRepo(deck);
    auto [installed, err] = repo->IsPptInstalled();
    EXPECT_FALSE(installed);
    EXPECT_FALSE(err);
    const Error open = repo->OpenSlideShow();
    EXPECT_EQ(open.Text(), "powerpoint is not installed: The RPC server is unavailable.");
    EXPECT_EQ(errors::lookup(open).exitCode, 8);
  }
}

// The application runs once per session: a start while it runs hands out
// the running instance, and what another holder has of it keeps working
// (two repositories made at once both start it). Only after Quit is a start
// a new instance, and the old references are dead.
TEST_F(Standin, AStartWhileRunningHandsOutTheRunningInstance) {
  auto runtime = standin::MakeAutomationRuntime();
  platform::AutomationFailure failure;
  const auto presentations = [](const platform::ObjectRef& app) {
    return app->Invoke("Presentations", platform::InvokeKind::PropertyGet, {}).ok();
  };
  platform::ObjectRef first = runtime->CreateInstance("PowerPoint.Application", &failure);
  platform::ObjectRef second = runtime->CreateInstance("PowerPoint.Application", &failure);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(presentations(first));
  EXPECT_TRUE(presentations(second));
  ASSERT_TRUE(second->Invoke("Quit", platform::InvokeKind::Method, {}).ok());
  platform::ObjectRef third = runtime->CreateInstance("PowerPoint.Application", &failure);
  ASSERT_TRUE(third);
  EXPECT_FALSE(presentations(first));
  EXPECT_TRUE(presentations(third));
}

TEST_F(Standin, OnlyAPositiveSlideCountIsTaken) {
  struct Case {
    std::string line;
    int slides;
  };
  const Case cases[] = {{"slides=7", 7},   {"slides=0", 10},   {"slides=-3", 10},          {"slides=", 10},
                        {"slides=7x", 10}, {"slides=abc", 10}, {"slides=99999999999", 10}, {"title=x", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    standin::WriteState(statePath_, json::object());
    const std::string deck = (dir_ / "deck.pptx").string();
    std::ofstream(deck) << c.line << "\n";
    auto repo = MakeRepo(deck);
    ASSERT_FALSE(repo->OpenSlideShow());
    EXPECT_EQ(repo->GetMetadata().value->SlideShow.TotalSlides, c.slides);
  }
}

TEST_F(Standin, WindowNumbersStartAgainInsteadOfOverflowing) {
  const auto max = std::numeric_limits<platform::WindowHandle>::max();
  Update([&](json& s) { s["nextWindow"] = max; });
  auto first = MakeRepo(MakeDeck("first.pptx"));
  ASSERT_FALSE(first->OpenSlideShow());
  // The editor window took the last number, the show window starts again.
  EXPECT_EQ(first->GetMetadata().value->WindowId, "1000");
  json editor;
  const json state = State();
  for (const auto& w : state["windows"])
    if (w["kind"] == "editor") editor = w;
  EXPECT_EQ(editor["hwnd"].get<platform::WindowHandle>(), max);
  EXPECT_EQ(editor["state"], "minimized");  // a handle that large still works

  // Numbers still in use are skipped.
  Update([](json& s) { s["nextWindow"] = 1000; });
  auto second = MakeRepo(MakeDeck("second.pptx"));
  ASSERT_FALSE(second->OpenSlideShow());
  EXPECT_EQ(second->GetMetadata().value->WindowId, "1002");
  std::set<platform::WindowHandle> handles;
  const json after = State();
  for (const auto& w : after["windows"]) handles.insert(w["hwnd"].get<platform::WindowHandle>());
  EXPECT_EQ(handles, (std::set<platform::WindowHandle>{1000, 1001, 1002, max}));
}

}  // namespace
}  // namespace mirro::testing
