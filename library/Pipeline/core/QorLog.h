#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace korr::qor {

// The engine's diagnostic stream. Its lines go to the engine's own GStreamer
// debug category (kLogCategoryName, at the INFO level, a few at WARNING),
// which is silent until a user turns it on ("--gst-debug=corvant:4" on the
// engine's command line), and to a sink that tests attach in-process to
// read the lines.
inline constexpr const char* kLogCategoryName = "corvant";

using LogSink = std::function<void(std::string_view line)>;

// Levels of the category a line is written at; most lines are INFO.
enum class LogLevel { Warning, Info };

// Replaces the sink; an empty function detaches it and returns once no call
// to the old sink is in flight. A sink must not log or replace the sink.
void setLogSink(LogSink sink);
// Whether a line would reach anything: the sink, or the category at its level.
bool logEnabled(LogLevel level = LogLevel::Info);
// Makes the category now, so that the framework's start (which applies the
// debug options and answers --gst-debug-help) already knows it.
void openLogCategory();
// The framework frees every category when it shuts down: lines logged after
// this reach the sink only.
void closeLogCategory();

// Where a line was written, as the framework's debug lines show it.
struct LogSite {
  const char* file = "";
  const char* function = "";
  int line = 0;
};
#define QOR_LOG_SITE() \
  ::korr::qor::LogSite { __FILE__, __func__, __LINE__ }

// Hands one line (without line end) to the sink and the category.
void logWrite(std::string_view line, const LogSite& site = {}, LogLevel level = LogLevel::Info);

// Collects one line and hands it over when it goes out of scope.
class LogLine {
 public:
  explicit LogLine(const LogSite& site = {}, LogLevel level = LogLevel::Info) : site_(site), level_(level) {}
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine() { logWrite(out_.str(), site_, level_); }
  template <typename T>
  LogLine& operator<<(const T& value) {
    out_ << value;
    return *this;
  }

 private:
  LogSite site_;
  LogLevel level_;
  std::ostringstream out_;
};

// Skips the formatting altogether while nothing listens.
// (A loop rather than if/else, so that it nests in an unbraced if.)
#define QOR_LOG() \
  for (bool qorLogOnce = ::korr::qor::logEnabled(); qorLogOnce; qorLogOnce = false) ::korr::qor::LogLine(QOR_LOG_SITE())
// A line at the WARNING level: something the engine could not do and went
// on without.
#define QOR_LOG_WARNING()                                                                                         \
  for (bool qorLogOnce = ::korr::qor::logEnabled(::korr::qor::LogLevel::Warning); qorLogOnce; qorLogOnce = false) \
  ::korr::qor::LogLine(QOR_LOG_SITE(), ::korr::qor::LogLevel::Warning)

}  // namespace korr::qor
