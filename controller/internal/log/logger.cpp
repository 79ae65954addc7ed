/*
 * Turns log calls into single text lines and hands them to a sink. The level methods, Print and
 * Write all go through Emit, which filters by level, merges the fields and builds the line.
 * Loggers made by With share their parent's sink and add fields of their own. The minimum level is
 * one value for the whole process, so setting it through one logger affects the others.
 */
#include "internal/log/logger.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/recovery/exit.hpp"
#include "internal/text/text.hpp"

#ifndef MIRRO_GIT_COMMIT
#define MIRRO_GIT_COMMIT ""
#endif

namespace mirro::log {
namespace {

// Atomic because Emit may read it on one thread while another sets it. Until it is set, messages
// below Error are dropped.
std::atomic<int> g_minLevel{static_cast<int>(Level::Error)};

constexpr const char* kReset = "\x1b[0m";

// Levels without a tag, NoLevel among them, give an empty text, and Emit then leaves out the tag
// and its blank.
const char* Tag(Level l) {
  switch (l) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
    default: return "";
  }
}

// Null means the tag is printed uncoloured, as for Debug.
const char* TagColor(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return "\x1b[31m";
    default: return nullptr;
  }
}

// A list that is odd or has a non-text key contributes nothing.
bool Usable(const KV& kv) {
  // One bad key drops the whole list, sound pairs included.
  if (kv.size() % 2 != 0) return false;
  for (size_t i = 0; i < kv.size(); i += 2)
    if (!kv[i].IsText()) return false;
  return true;
}

// Outside text (file names, window titles, automation messages) reaches the
// line without the characters that would steer a terminal or split the line.
std::string Shown(std::string_view text) { return text::EscapeControl(text::ToValidUtf8(text)); }

std::string ToolchainVersion() {
#if defined(__clang__)
  return std::string("clang") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc") + __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

// Gives the plain text of a value. Control characters are still in it, so Emit passes the result
// through Shown before it reaches a line.
std::string Any::Render() const {
  switch (kind_) {
    case Kind::Text: return text::ToValidUtf8(text_);
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Boolean: return i_ ? "true" : "false";
    case Kind::Real: return text::DumpJson(d_);
    case Kind::Err: return err_ ? text::ToValidUtf8(err_.Text()) : "null";
    case Kind::Json: return text::DumpJson(json_);
  }
  return {};
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The offset is split without its sign, as dividing a negative number would give negative parts.
  // For -12600 seconds, a is 12600, which gives 3 hours and 1800 / 60 = 30 minutes, so "-03:30".
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + buf;
}

Level GlobalLevel() { return static_cast<Level>(g_minLevel.load()); }
void SetGlobalLevel(Level level) { g_minLevel.store(static_cast<int>(level)); }

// Accepts a level name in any letter case or a whole number from -128 to 127. The global level is
// changed only when the text is accepted.
Error SetLogLevel(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, Level> names = {
      {"trace", Level::Trace}, {"debug", Level::Debug},       {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},       {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"disabled", Level::Disabled}, {"", Level::NoLevel}};
  if (auto it = names.find(lower); it != names.end()) {
    SetGlobalLevel(it->second);
    return {};
  }
  long value = 0;
  const char* first = lower.data();
  const char* last = first + lower.size();
  // from_chars does not take a leading '+', so it is skipped. The empty text was matched as a name
  // above. Parsing must reach last, which makes "5x" an unknown level.
  auto [ptr, ec] = std::from_chars(first + (lower[0] == '+' ? 1 : 0), last, value);
  // A number too long for any integer type is as far out of bounds as 200,
  // and is shown as written.
  if (ec == std::errc::result_out_of_range && ptr == last)
    return Errorf("Out-Of-Bounds Level: '%s', defaulting to NoLevel", name);
  // 127 passes and 128 is refused.
  if (ec == std::errc() && ptr == last && (value < -128 || value > 127))
    return Errorf("Out-Of-Bounds Level: '%d', defaulting to NoLevel", value);
  if (ec != std::errc() || ptr != last) return Errorf("Unknown Level String: '%s', defaulting to NoLevel", name);
  g_minLevel.store(static_cast<int>(value));
  return {};
}

LoggerWrapper::LoggerWrapper(std::shared_ptr<const Sink> sink, Level own,
                             std::vector<std::pair<std::string, Any>> fields)
    : sink_(std::move(sink)), own_(own), fields_(std::move(fields)) {}

void LoggerWrapper::Emit(Level level, std::string_view message, const mirro::Error& err, const KV& kv) {
  // A message must pass both the process-wide minimum and this logger's own level.
  if (static_cast<int>(level) < g_minLevel.load() || level < own_) return;
  // Last value of a key wins; "error" leads, the rest by name.
  std::map<std::string, std::string> fields;
  // Later writes replace earlier ones: the logger's fields first, then the call's, then err, which
  // beats an "error" key from either.
  for (const auto& [k, v] : fields_) fields[k] = Shown(v.Render());
  if (Usable(kv))
    for (size_t i = 0; i < kv.size(); i += 2) fields[kv[i].Text()] = Shown(kv[i + 1].Render());
  if (err) fields["error"] = Shown(err.Text());

  const bool c = sink_->color;
  std::string line;
  // A sink may supply its own clock through now.
  const std::string time = FormatTime(sink_->now ? sink_->now() : std::chrono::system_clock::now());
  line += c ? "\x1b[90m" + time + kReset : time;
  if (const char* tag = Tag(level); *tag) {
    const char* color = TagColor(level);
    line += ' ';
    line += c && color ? std::string(color) + tag + kReset : std::string(tag);
  }
  line += ' ';
  // Outside text is escaped before colour codes are added around it, otherwise the codes would be
  // escaped as well.
  line += Shown(message);
  auto field = [&](const std::string& name, const std::string& value, bool isError) {
    line += ' ';
    if (c) line += "\x1b[36m" + name + "=" + kReset;
    else line += name + "=";
    line += c && isError ? "\x1b[1;31m" + value + kReset : value;
  };
  if (auto it = fields.find("error"); it != fields.end()) field(it->first, it->second, true);
  for (const auto& [k, v] : fields)
    if (k != "error") field(k, v, false);
  line += '\n';
  // The finished line goes out in one call, so the sink sees whole lines.
  sink_->write(line);
}

void LoggerWrapper::Trace(std::string_view m, const KV& kv) { Emit(Level::Trace, m, {}, kv); }
void LoggerWrapper::Debug(std::string_view m, const KV& kv) { Emit(Level::Debug, m, {}, kv); }
void LoggerWrapper::Info(std::string_view m, const KV& kv) { Emit(Level::Info, m, {}, kv); }
void LoggerWrapper::Warn(const mirro::Error& e, std::string_view m, const KV& kv) { Emit(Level::Warn, m, e, kv); }
// Inside the class the name Error means this method, so the type is written mirro::Error.
void LoggerWrapper::Error(const mirro::Error& e, std::string_view m, const KV& kv) { Emit(Level::Error, m, e, kv); }

// Ends the process even when the level filter drops the message. The sink is closed first, so
// buffered output gets out before the exit.
void LoggerWrapper::Fatal(const mirro::Error& e, std::string_view m, const KV& kv) {
  Emit(Level::Fatal, m, e, kv);
  if (sink_->close) sink_->close();
  recovery::Exit(1);
}

// The log:: prefix selects the free function; without it the method would call itself.
mirro::Error LoggerWrapper::SetLogLevel(std::string_view name) { return log::SetLogLevel(name); }

// The parent stays unchanged. A repeated key is appended, not replaced, and the child's value wins
// because Emit keeps the last one.
LoggerPtr LoggerWrapper::With(const KV& kv) const {
  auto fields = fields_;
  if (Usable(kv))
    for (size_t i = 0; i < kv.size(); i += 2) fields.emplace_back(kv[i].Text(), kv[i + 1]);
  return std::make_shared<LoggerWrapper>(sink_, own_, std::move(fields));
}

// The values 1, 2, "a", 3 give "1 2a3": the blank appears only between the two numbers.
void LoggerWrapper::Print(const KV& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    // Operands are separated by a blank when neither side is a text.
    if (i > 0 && !values[i].IsText() && !values[i - 1].IsText()) text += ' ';
    text += values[i].Render();
  }
  Emit(Level::Debug, text, {}, {});
}

// Emit ends the line itself, so one trailing newline is removed. The full size is returned,
// newline included, so "abc\n" logs "abc" and reports 4 bytes, even if the message was filtered
// out.
Result<std::size_t> LoggerWrapper::Write(std::string_view bytes) {
  std::string_view text = bytes;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Emit(Level::NoLevel, text, {}, {});
  return bytes.size();
}

std::shared_ptr<LoggerWrapper> NewLoggerWithSink(std::string_view environment, std::shared_ptr<Sink> sink) {
  // Reads terminal, so the caller must set that before this call.
  sink->color = environment == "dev" && sink->terminal && text::ColourAllowedByEnvironment();
  std::vector<std::pair<std::string, Any>> fields = {
      {"app_env", Any(std::string(environment))},
      {"git_commit", Any(std::string(MIRRO_GIT_COMMIT))},
      {"toolchain_version", Any(ToolchainVersion())},
  };
  return std::make_shared<LoggerWrapper>(std::move(sink), Level::Trace, std::move(fields));
}

LoggerPtr Discard() {
  auto sink = std::make_shared<Sink>();
  // Emit calls write without testing it, so even a discarding sink needs one.
  sink->write = [](std::string_view) {};
  return std::make_shared<LoggerWrapper>(std::move(sink), Level::Disabled, std::vector<std::pair<std::string, Any>>{});
}

LoggerPtr NewLogger(std::string_view environment, bool verbose) {
  static std::once_flag once;
  static std::shared_ptr<LoggerWrapper> process;
  // The sink and the environment are fixed by the first call. Later calls get the same logger,
  // whatever environment they name.
  std::call_once(once, [&] {
    auto sink = std::make_shared<Sink>();
    sink->write = [](std::string_view line) {
      // A line that cannot be written (standard output a pipe nobody reads
      // any more) is dropped whole, not kept to go out with the next one.
      ::flockfile(stdout);
      // The lock spans write, flush and clean-up, so another thread's output cannot land between
      // them and be purged too. Clearing the error flag lets the next line start afresh.
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        __fpurge(stdout);
        std::clearerr(stdout);
      }
      ::funlockfile(stdout);
    };
    sink->close = [] { std::fflush(stdout); };
    // Colour only for a person at a terminal: a pipe or a log file keeps plain text.
    sink->terminal = ::isatty(STDOUT_FILENO) == 1;
    process = NewLoggerWithSink(environment, sink);
  });
  // Runs on each call, so the latest caller's verbose sets the level for the whole process.
  SetGlobalLevel(verbose ? Level::Trace : Level::Error);
  return process;
}

}  // namespace mirro::log
