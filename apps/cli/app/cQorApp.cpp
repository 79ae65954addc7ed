#include "cQorApp.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "ArgumentString.h"
#include "core/QorLog.h"
#include "QorPipelineBuilder.h"
#include "QorStatus.h"
#include "QorVersion.h"
#include "cNdiSourceLister.h"
#include "core/cAutoAppCaptureAndAppStreamingPipeline.h"

namespace korr::qor::qorapp {

std::atomic<cQorApp*> appInstance{nullptr};

int64_t steadyTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

cQorApp::cQorApp() : startTicks(steadyTicks()) { appInstance = this; }

cQorApp::~cQorApp() {
  appInstance = nullptr;
  if (mainLoop) g_main_loop_unref(mainLoop);
}

namespace {

int listNdiSources() {
  const std::string list = listNdiSourcesJson();
  if (list == "[]") {
    std::fputs("No NDI source found!\n", stderr);
    std::fflush(stderr);
  }
  std::printf("%s\n", list.c_str());
  std::fflush(stdout);
  return 0;
}

int checkNdiSupport() {
  std::string version;
  const bool usable = probeNdiRuntime(&version);
  if (usable) {
    std::printf("NDI %s supported\n", version.c_str());
  } else {
    std::puts("NDI unsupported");
  }
  std::fflush(stdout);
  return usable ? 0 : -1;
}

}  // namespace

int cQorApp::run(int argc, char** argv) {
  applyDefaultConfiguration(arguments);
  if (int parsed = arguments.parse(argc, argv, false); parsed != 0) return parsed;

  if (arguments.version) {
    std::printf("Corvant Application version %s (release build)\n", getVersionString().c_str());
    std::fflush(stdout);
    return 0;
  }
  if (arguments.performanceTest) return runUnavailableMode("The performance test suite");
  if (arguments.listNdiSources) return listNdiSources();
  if (arguments.listSourceDevices) return runUnavailableMode("Listing source devices");
  if (arguments.listWindows) return runUnavailableMode("Listing windows");
  if (arguments.ndiSupported) return checkNdiSupport();
  if (arguments.webApiMode) return runUnavailableMode("Web API mode");
  return runPipelineMode();
}

int cQorApp::runUnavailableMode(const char* what) {
  std::fprintf(stderr, "%s is not available in this build\n", what);
  std::fflush(stderr);
  return -1;
}

// A source id that is no number (or too large) for a monitor or a window
// given by handle: the same answer a capture element gives for a source it
// cannot open.
int32_t cQorApp::invalidVideoSourceId(const std::exception& error) const {
  QOR_LOG() << "Invalid video source id " << arguments.getVideoSourceId() << ": " << error.what();
  return arguments.getVideoSourceKind() == VideoSourceKind::WINDOW ? status::InvalidWindow
                                                                   : status::InvalidScreenIndex;
}

int cQorApp::runPipelineMode() {
  QorStatus status = status::Success;
  try {
    BuiltPipeline built = buildPipelineFromArguments(arguments);
    pipeline = built.pipeline;
    status = built.status;
  } catch (const std::invalid_argument& error) {
    status = invalidVideoSourceId(error);
  } catch (const std::out_of_range& error) {
    status = invalidVideoSourceId(error);
  }
  printStatsFlag = !arguments.noStatsPrint;

  if (!pipeline || status != status::Success) {
    if (status != status::Success) {
      QOR_LOG() << "Impossible to create the pipeline: " << getStatusMessage(status);
    } else {
      QOR_LOG() << "Impossible to create the pipeline";
    }
    return status != status::Success ? status : -1;
  }

  pipeline->setPrintStats(printStatsFlag);
  // A failed start shows as a pipeline that is no longer running, and its
  // error code is the exit code.
  pipeline->startPipeline(false);

  mainLoop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(&cQorApp::onPipelineIdle, this);
  if (arguments.duration > 0) {
    durationSeconds = arguments.duration;
    startTicks = steadyTicks();
    g_idle_add(&cQorApp::onDurationIdle, this);
  }
  g_main_loop_run(mainLoop);
  pipeline->stopPipeline();

  // Both idle sources still hold this object; they must go before it does.
  while (g_source_remove_by_user_data(this)) {
  }

  const int code = pipeline->errorCode;
  QOR_LOG() << "Applicated ended with termination code " << code << " (" << getStatusMessage(code) << ")";
  return code;
}

gboolean cQorApp::onPipelineIdle(gpointer userData) {
  auto* app = static_cast<cQorApp*>(userData);
  if (app->pipeline && !app->pipeline->isRunning()) g_main_loop_quit(app->mainLoop);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return G_SOURCE_CONTINUE;
}

gboolean cQorApp::onDurationIdle(gpointer userData) {
  auto* app = static_cast<cQorApp*>(userData);
  const int64_t elapsedMs = (steadyTicks() - app->startTicks) / 10000;
  if (app->durationSeconds * 1000 < elapsedMs) g_main_loop_quit(app->mainLoop);
  return G_SOURCE_CONTINUE;
}

}  // namespace korr::qor::qorapp
