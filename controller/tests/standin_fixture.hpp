#pragma once
// Shared test scaffolding: a private stand-in state file, a recording
// logger sink and a repository platform that never really sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qortest/EnvGuard.h"
#include "qortest/Process.h"

#include "internal/log/logger.hpp"
#include "internal/repository/repository.hpp"
#include "ppt_standin.hpp"

namespace mirro::testing {

// Collects lines written through a logger, without colour.
struct CapturedLog {
  std::shared_ptr<log::Sink> sink = std::make_shared<log::Sink>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  CapturedLog();
  log::LoggerPtr Logger() const;  // own level trace, no context fields
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& text) const;
};

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string MakeDeck(const std::string& name, int slides = 10);
  nlohmann::json State() const { return standin::ReadState(statePath_); }
  void Update(const std::function<void(nlohmann::json&)>& fn) const { standin::UpdateState(statePath_, fn); }
  // Calls that reached the stand-in since the last ClearCalls.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;
  bool Called(const std::string& entry) const;
  repository::Platform MakePlatform();
  std::shared_ptr<repository::Repository> MakeRepo(const std::string& path);

  qortest::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string statePath_ = tmp_.file("standin.json");
  // Points the stand-in at this test's state; a test may unset it (not installed).
  qortest::EnvGuard stateEnv_{standin::kStateEnv, statePath_.c_str()};
  CapturedLog log_;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps_ =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<std::mutex> sleepMu_ = std::make_shared<std::mutex>();
};

}  // namespace mirro::testing
