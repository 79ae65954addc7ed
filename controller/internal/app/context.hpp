#pragma once
// What a command run carries in its context from the root's pre-run to the
// command's run: the process logger and the Application, each under a key
// of a type of its own, so that nothing else stored in a context meets them.

#include <string>

#include "internal/app/application.hpp"
#include "internal/context/context.hpp"
#include "internal/log/logger.hpp"

namespace mirro::app {

class contextKey {
 public:
  static const contextKey Logger;       // "logger": the process logger
  static const contextKey Application;  // "application": the Application, by value
  const std::string& Text() const { return text_; }

 private:
  explicit contextKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The logger stored under "logger"; without one, says so on standard output
// and gives none.
log::LoggerPtr GetLoggerCtx(const context::Context& ctx);
// A copy of the Application stored under "application" (sharing its action
// set and repository); without one, says so on standard output and gives an
// empty Application, not ready.
Application FetchApplicationCtx(const context::Context& ctx);

}  // namespace mirro::app
