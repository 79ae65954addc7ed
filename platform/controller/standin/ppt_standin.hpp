#pragma once
// Deterministic stand-in for the presentation application and the desktop's
// window services. All state lives in one JSON file named by the environment
// variable below; every call holds its lock, so separate processes share one
// running "PowerPoint". With the variable unset the application is not
// installed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirro/platform/automation.hpp"
#include "mirro/platform/window_system.hpp"

namespace mirro::standin {

inline constexpr const char* kStateEnv = "MIRRO_STANDIN_STATE";
inline constexpr std::int32_t kRpcUnavailable = static_cast<std::int32_t>(0x800706BA);
inline constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154);
inline constexpr std::int32_t kExceptionOccurred = static_cast<std::int32_t>(0x80020009);
inline constexpr std::uint32_t kInvalidWindowHandle = 1400;

// Both read the variable at each call, so tests may switch files.
std::unique_ptr<platform::AutomationRuntime> MakeAutomationRuntime();
std::unique_ptr<platform::WindowSystem> MakeWindowSystem();

// References held in this process on stand-in objects.
long LiveReferences();

// Test scripting: read or replace the whole state under the file lock.
nlohmann::json ReadState(const std::string& path);
void WriteState(const std::string& path, const nlohmann::json& state);
// Applies fn to the state under the lock and writes the result back.
void UpdateState(const std::string& path, const std::function<void(nlohmann::json&)>& fn);
// The call log ("<state file>.calls"): one line per call that reached the
// stand-in, such as "start", "get Presentation.Name" or "call SlideShowView.Next()".
std::vector<std::string> ReadCalls(const std::string& path);
void ClearCalls(const std::string& path);

}  // namespace mirro::standin
