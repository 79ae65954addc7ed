#include "standin_fixture.hpp"

#include <algorithm>
#include <fstream>

namespace mirro::testing {

CapturedLog::CapturedLog() {
  // Captures the shared pointers, not this, so a logger that outlives the CapturedLog still has
  // somewhere to write.
  sink->write = [mu = mu, lines = lines](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  };
  sink->now = [] { return std::chrono::system_clock::time_point{}; };
}

log::LoggerPtr CapturedLog::Logger() const {
  return std::make_shared<log::LoggerWrapper>(sink, log::Level::Trace, std::vector<std::pair<std::string, log::Any>>{});
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(*mu);
  return *lines;
}

bool CapturedLog::Contains(const std::string& text) const {
  // Lines locks the mutex itself; holding it here too would lock a non-recursive mutex twice.
  for (const auto& l : Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void StandinTest::SetUp() {
  standin::WriteState(statePath_, nlohmann::json::object());
  log::SetGlobalLevel(log::Level::Trace);
}

// Sets Error whatever the level was before SetUp.
void StandinTest::TearDown() { log::SetGlobalLevel(log::Level::Error); }

std::string StandinTest::MakeDeck(const std::string& name, int slides) {
  const auto path = dir_ / name;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes as this statement ends, so the deck is written before its path is
  // returned.
  std::ofstream(path) << "slides=" << slides << "\n";
  return path.string();
}

std::vector<std::string> StandinTest::Calls() const { return standin::ReadCalls(statePath_); }

void StandinTest::ClearCalls() const { standin::ClearCalls(statePath_); }

bool StandinTest::Called(const std::string& entry) const {
  const auto calls = Calls();
  return std::find(calls.begin(), calls.end(), entry) != calls.end();
}

repository::Platform StandinTest::MakePlatform() {
  return {std::shared_ptr<platform::AutomationRuntime>(standin::MakeAutomationRuntime()),
          std::shared_ptr<platform::WindowSystem>(standin::MakeWindowSystem()),
          [sleeps = sleeps_, mu = sleepMu_](std::chrono::milliseconds d) {
            std::lock_guard lock(*mu);
            sleeps->push_back(d);
          }};
}

std::shared_ptr<repository::Repository> StandinTest::MakeRepo(const std::string& path) {
  return std::make_shared<repository::Repository>(path, log_.Logger(), MakePlatform());
}

}  // namespace mirro::testing
