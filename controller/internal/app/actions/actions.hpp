/*
 * Each command is a plain record with a JSON form, and every handler answers through the same
 * Handle call, so a wrapper such as a logging one can be written once for all five. The factories
 * bind a handler to a shared repository when it is built. PPTControllerService then gathers the
 * handlers into one set that can be handed around and replaced as a whole.
 */
#pragma once
// The five actions both front ends run over a repository.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/context/context.hpp"
#include "internal/domain/domain.hpp"
#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"
#include "internal/repository/repository.hpp"

namespace mirro::actions {

// One action: a command record in, its output (or none) and an error out.
template <class Command, class Output>
class ActionHandler {
 public:
  using CommandType = Command;
  using OutputType = Output;
  using ResultType = Result<std::optional<Output>>;
  virtual ~ActionHandler() = default;
  virtual ResultType Handle(const context::Context& ctx, const Command& command) = 0;
};

struct ToggleSlideShowCommand {
  std::string Action;  // "OPEN" or "CLOSE"
};
struct GetInfoCommand {};
struct HealthCheckCommand {
  std::string Action;  // "ALL", "APP" or "FILE"
};
struct PreviousSlideCommand {};
struct NextSlideCommand {};

struct HealthCheckOutput {
  // An empty field means the check was not asked for, which is not the same as false: "FILE" fills
  // only IsPPTFile, "APP" only IsPPTInstalled.
  std::optional<bool> IsPPTInstalled;
  std::optional<bool> IsPPTFile;
};

// The JSON library finds these overloads by argument type, so they must stay in the namespace of
// the commands.
inline void to_json(nlohmann::json& j, const ToggleSlideShowCommand& c) { j = {{"Action", c.Action}}; }
inline void to_json(nlohmann::json& j, const HealthCheckCommand& c) { j = {{"Action", c.Action}}; }
// Without the explicit object the value would print as null instead of {}.
inline void to_json(nlohmann::json& j, const GetInfoCommand&) { j = nlohmann::json::object(); }
inline void to_json(nlohmann::json& j, const PreviousSlideCommand&) { j = nlohmann::json::object(); }
inline void to_json(nlohmann::json& j, const NextSlideCommand&) { j = nlohmann::json::object(); }
inline void to_json(nlohmann::json& j, const HealthCheckOutput& o) {
  j = nlohmann::json::object();
  // Unset checks leave no key: an output of {none, false} prints as {"IsPPTFile":false}.
  if (o.IsPPTInstalled) j["IsPPTInstalled"] = *o.IsPPTInstalled;
  if (o.IsPPTFile) j["IsPPTFile"] = *o.IsPPTFile;
}

using ToggleSlideShowHandler = ActionHandler<ToggleSlideShowCommand, domain::SlideShowView>;
using GetInfoHandler = ActionHandler<GetInfoCommand, domain::SlideShowView>;
using HealthCheckHandler = ActionHandler<HealthCheckCommand, HealthCheckOutput>;
using PreviousSlideHandler = ActionHandler<PreviousSlideCommand, domain::SlideShowView>;
using NextSlideHandler = ActionHandler<NextSlideCommand, domain::SlideShowView>;

// A default-built set holds five null pointers; Application counts itself ready only once all five
// are filled.
struct PPTControllerService {
  std::shared_ptr<ToggleSlideShowHandler> ToggleSlideShow;
  std::shared_ptr<GetInfoHandler> GetInfo;
  std::shared_ptr<HealthCheckHandler> HealthCheck;
  std::shared_ptr<PreviousSlideHandler> PreviousSlide;
  std::shared_ptr<NextSlideHandler> NextSlide;
};

using RepoPtr = std::shared_ptr<repository::PPTRepository>;

std::shared_ptr<ToggleSlideShowHandler> NewToggleSlideShowHandler(RepoPtr repo);
std::shared_ptr<GetInfoHandler> NewGetInfoHandler(RepoPtr repo);
// The path is fixed at construction, so another file needs a new handler.
std::shared_ptr<HealthCheckHandler> NewHealthCheckHandler(RepoPtr repo, std::string filePath);
std::shared_ptr<PreviousSlideHandler> NewPreviousSlideHandler(RepoPtr repo);
std::shared_ptr<NextSlideHandler> NewNextSlideHandler(RepoPtr repo);

}  // namespace mirro::actions
