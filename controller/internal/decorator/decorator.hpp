/*
 * Wraps an action handler in another object of the same Handler type, so a caller can hold either
 * one through the same pointer. WithLogging builds the wrapper, whose Handle makes a child logger
 * with the action's name and body, forwards to the wrapped handler and returns its result
 * unchanged.
 */
#pragma once
// Logs every action around its run: what was asked, what came back.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "internal/app/actions/actions.hpp"
#include "internal/log/logger.hpp"

namespace mirro::decorator {

// Type name of T without its namespaces.
template <class T>
std::string getHandlerName() {
  int status = 0;
  // The demangler allocates the text with malloc, hence the free below once name has its own copy.
  // On failure the mangled name is used.
  char* raw = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(T).name();
  std::free(raw);
  // Keeps what follows the last "::", so "a::b::Open" becomes "Open".
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

template <class Handler>
class actionLoggingDecorator final : public Handler {
 public:
  using Command = typename Handler::CommandType;
  using ResultType = typename Handler::ResultType;

  actionLoggingDecorator(std::shared_ptr<Handler> base, log::LoggerPtr logger)
      : base_(std::move(base)), logger_(std::move(logger)) {}

  ResultType Handle(const context::Context& ctx, const Command& command) override {
    auto child = logger_->With(
        {"layer", "service", "action", getHandlerName<Command>(), "action_body", nlohmann::json(command)});
    child->Debug("Executing command");
    auto result = base_->Handle(ctx, command);
    // The value is looked at even when err is set, since a Result may carry both. An empty value
    // is logged as null.
    const nlohmann::json shown = result.value ? nlohmann::json(*result.value) : nlohmann::json(nullptr);
    if (result.err) child->Error(result.err, "Failed to execute command", {"action_result", shown});
    else child->Debug("Command executed successfully", {"action_result", shown});
    return result;
  }

 private:
  std::shared_ptr<Handler> base_;
  log::LoggerPtr logger_;
};

template <class Handler>
std::shared_ptr<Handler> WithLogging(std::shared_ptr<Handler> base, log::LoggerPtr logger) {
  return std::make_shared<actionLoggingDecorator<Handler>>(std::move(base), std::move(logger));
}

}  // namespace mirro::decorator
