#pragma once
// Levelled logging with key/value fields, one human-readable line per call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"

namespace mirro::log {

enum class Level : int {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,
  Disabled = 7
};

// One entry of a key/value list: keys must be texts, values may be texts,
// numbers, booleans, errors or anything with a JSON form.
class Any {
 public:
  enum class Kind { Text, Signed, Unsigned, Real, Boolean, Err, Json };
  Any(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  Any(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  Any(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Any(bool b) : kind_(Kind::Boolean), i_(b) {}
  Any(double d) : kind_(Kind::Real), d_(d) {}
  Any(const mirro::Error& e) : kind_(Kind::Err), err_(e) {}
  Any(std::nullptr_t) : kind_(Kind::Json), json_(nullptr) {}
  Any(const nlohmann::json& j) : kind_(Kind::Json), json_(j) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Any(T v) : kind_(Kind::Signed), i_(v) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Any(T v) : kind_(Kind::Unsigned), u_(v) {}
  // Records and other values: their JSON form.
  template <class T, std::enable_if_t<!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
                                          !std::is_same_v<T, mirro::Error> && !std::is_same_v<T, std::nullptr_t> &&
                                          !std::is_same_v<T, nlohmann::json>,
                                      int> = 0>
  Any(const T& v) : kind_(Kind::Json), json_(v) {}

  bool IsText() const { return kind_ == Kind::Text; }
  const std::string& Text() const { return text_; }
  std::string Render() const;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  mirro::Error err_;
  nlohmann::json json_;
};

using KV = std::vector<Any>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const KV& kv = {}) = 0;
  virtual void Error(const mirro::Error& err, std::string_view message, const KV& kv = {}) = 0;
  // Writes the line when enabled, then flushes and ends the process with 1.
  [[noreturn]] virtual void Fatal(const mirro::Error& err, std::string_view message, const KV& kv = {}) = 0;
  virtual void Info(std::string_view message, const KV& kv = {}) = 0;
  virtual bool IsDisabled() const = 0;
  virtual mirro::Error SetLogLevel(std::string_view name) = 0;
  virtual void Trace(std::string_view message, const KV& kv = {}) = 0;
  virtual void Warn(const mirro::Error& err, std::string_view message, const KV& kv = {}) = 0;
  virtual std::shared_ptr<Logger> With(const KV& kv) const = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Where lines go: written whole, one call per line.
struct Sink {
  std::function<void(std::string_view)> write;
  std::function<void()> close;  // may be empty
  std::function<std::chrono::system_clock::time_point()> now;
  bool color = false;
  // Whether the lines reach a terminal; NewLoggerWithSink colours only those.
  bool terminal = false;
};

class LoggerWrapper final : public Logger {
 public:
  LoggerWrapper(std::shared_ptr<const Sink> sink, Level own, std::vector<std::pair<std::string, Any>> fields);

  void Debug(std::string_view message, const KV& kv = {}) override;
  void Error(const mirro::Error& err, std::string_view message, const KV& kv = {}) override;
  [[noreturn]] void Fatal(const mirro::Error& err, std::string_view message, const KV& kv = {}) override;
  void Info(std::string_view message, const KV& kv = {}) override;
  bool IsDisabled() const override { return own_ == Level::Disabled; }
  mirro::Error SetLogLevel(std::string_view name) override;
  void Trace(std::string_view message, const KV& kv = {}) override;
  void Warn(const mirro::Error& err, std::string_view message, const KV& kv = {}) override;
  LoggerPtr With(const KV& kv) const override;

  // Plain-printer and byte-writer faces.
  void Print(const KV& values);
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Emit(Level::Debug, mirro::Sprintf(format, args...), {}, {});
  }
  Result<std::size_t> Write(std::string_view bytes);

 private:
  void Emit(Level level, std::string_view message, const mirro::Error& err, const KV& kv);

  std::shared_ptr<const Sink> sink_;
  Level own_;
  std::vector<std::pair<std::string, Any>> fields_;
};

// The process logger: built once, over standard output. Sets the
// process-wide minimum level (error, or trace when verbose).
LoggerPtr NewLogger(std::string_view environment, bool verbose);
// Same line layout over a given sink, for embedding and tests; touches no
// process-wide state. Colour is on for "dev" when the sink is a terminal and
// the environment allows it (NO_COLOR unset or empty, TERM not "dumb").
std::shared_ptr<LoggerWrapper> NewLoggerWithSink(std::string_view environment, std::shared_ptr<Sink> sink);

// A logger that writes nothing (own level disabled).
LoggerPtr Discard();

Level GlobalLevel();
void SetGlobalLevel(Level level);
// Parses a level name or number; the process level is changed only on success.
mirro::Error SetLogLevel(std::string_view name);

// RFC 3339 with seconds and zone offset, local time.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace mirro::log
