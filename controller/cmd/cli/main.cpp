#include "cmd/cli/root.hpp"
#include "ppt_standin.hpp"

int main(int argc, char** argv) {
  // This host has no desktop automation services: the stand-ins serve.
  mirro::repository::Platform platform{
      std::shared_ptr<mirro::platform::AutomationRuntime>(mirro::standin::MakeAutomationRuntime()),
      std::shared_ptr<mirro::platform::WindowSystem>(mirro::standin::MakeWindowSystem()), nullptr};
  return mirro::cli::Run(argc, argv, std::move(platform));
}
