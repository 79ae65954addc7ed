#include "cQorApp.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "ArgumentString.h"
#include "capture/QorWindows.h"
#include "cStaticDeviceLister.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"
#include "QorPipelineBuilder.h"
#include "QorStatus.h"
#include "QorVersion.h"
#include "core/cAutoAppCaptureAndAppStreamingPipeline.h"

namespace korr::qor::qorapp {

std::atomic<cQorApp*> appInstance{nullptr};

namespace {

int listSourceDevices(const std::string& format) {
  if (format != "plain" && format != "json") {
    QOR_LOG() << "Invalid device listing format ( " << format << " )";
    return -1;
  }
  cStaticDeviceLister lister;
  const std::string text = formatSourceDeviceList(*lister.getDevices(), format == "plain");
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Windows of zero width or height are left out. The executable name is
// escaped like the title: a name may hold a quote or a backslash too.
int listWindows() {
  std::string out = "[\n";
  bool first = true;
  const auto windows = listAllWindows();
  for (const auto& window : *windows) {
    const QorWindowSize size = window.getSize();
    if (size.width == 0 || size.height == 0) continue;
    if (!first) out += ",\n";
    first = false;
    out += "{ \"id\": \"" + std::to_string(static_cast<int64_t>(window.getHandle())) + "\"";
    out += ", \"width\": " + std::to_string(size.width) + ", \"height\": " + std::to_string(size.height);
    out += ", \"application\": \"" + escapeJsonString(window.getExecutableName()) + "\"";
    out += ", \"label\": \"" + escapeJsonString(window.getLabel()) + "\"}";
  }
  out += "\n]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int64_t steadyTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

cQorApp::cQorApp() : startTicks(steadyTicks()) { appInstance = this; }

cQorApp::~cQorApp() {
  appInstance = nullptr;
  if (mainLoop) g_main_loop_unref(mainLoop);
}

int cQorApp::run(int argc, char** argv) {
  applyDefaultConfiguration(arguments);
  if (int parsed = arguments.parse(argc, argv, false); parsed != 0) return parsed;

  if (arguments.version) {
    std::printf("Corvant Application version %s (release build)\n", getVersionString().c_str());
    std::fflush(stdout);
    return 0;
  }
  if (arguments.performanceTest) return runUnavailableMode("The performance test suite");
  if (arguments.listNdiSources) return runUnavailableMode("Listing NDI sources");
  if (arguments.listSourceDevices) return listSourceDevices(arguments.getListSourceDevicesPrintFormat());
  if (arguments.listWindows) return listWindows();
  if (arguments.ndiSupported) return runUnavailableMode("The NDI check");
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
