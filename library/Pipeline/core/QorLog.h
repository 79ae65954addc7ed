#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace korr::qor {

// The engine's diagnostic stream. It reaches no output unless a sink is
// attached (tests attach one in-process to read the lines).
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty function detaches it and returns once no call
// to the old sink is in flight. A sink must not log or replace the sink.
void setLogSink(LogSink sink);
bool logEnabled();
// Hands one line (without line end) to the sink, if any.
void logWrite(std::string_view line);

// Collects one line and hands it over when it goes out of scope.
class LogLine {
 public:
  LogLine() = default;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine() { logWrite(out_.str()); }
  template <typename T>
  LogLine& operator<<(const T& value) {
    out_ << value;
    return *this;
  }

 private:
  std::ostringstream out_;
};

// Skips the formatting altogether while no sink listens.
// (A loop rather than if/else, so that it nests in an unbraced if.)
#define QOR_LOG() \
  for (bool qorLogOnce = ::korr::qor::logEnabled(); qorLogOnce; qorLogOnce = false) ::korr::qor::LogLine()

}  // namespace korr::qor
