#include "cQorApp.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>

#include "ArgumentString.h"
#include "PerformanceTestMode.h"
#include "QorPipelineBuilder.h"
#include "QorStatus.h"
#include "QorVersion.h"
#include "QorWebServer.h"
#include "cNdiSourceLister.h"
#include "cStaticDeviceLister.h"
#include "capture/QorWindows.h"
#include "core/ElementNames.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"
#include "core/cAutoAppCaptureAndAppStreamingPipeline.h"
#include "qor/GstRef.h"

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
  if (arguments.performanceTest) return runPerformanceTestMode(arguments) & 0xFF;
  if (arguments.listNdiSources) return listNdiSources();
  if (arguments.listSourceDevices) return listSourceDevices(arguments.getListSourceDevicesPrintFormat());
  if (arguments.listWindows) return listWindows();
  if (arguments.ndiSupported) return checkNdiSupport();
  if (arguments.webApiMode) return runWebApiMode();
  return runPipelineMode();
}

// A source id that is no number (or too large) for a monitor or a window
// given by handle: the same answer a capture element gives for a source it
// cannot open.
int32_t cQorApp::invalidVideoSourceId(const std::exception& error) const {
  QOR_LOG() << "Invalid video source id " << arguments.getVideoSourceId() << ": " << error.what();
  return arguments.getVideoSourceKind() == VideoSourceKind::WINDOW ? status::InvalidWindow : status::InvalidScreenIndex;
}

namespace {

bool isNetworkOutput(StreamingKind kind) {
  return kind == StreamingKind::RTMP || kind == StreamingKind::RTSP || kind == StreamingKind::SRT;
}

}  // namespace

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
  // A timed run whose stream never reached its server is no success, even
  // though nothing failed yet (a connection still being tried, a listener
  // that never answers).
  const StreamingKind output = arguments.getStreamingKind();
  const bool neverDelivered =
      durationElapsed && pipeline->isRunning() && isNetworkOutput(output) && pipeline->getDeliveredBytes() == 0;
  pipeline->stopPipeline();

  // Both idle sources still hold this object; they must go before it does.
  while (g_source_remove_by_user_data(this)) {}

  int code = pipeline->errorCode;
  if (code == status::Success && neverDelivered) {
    QOR_LOG() << "The streaming output never delivered anything to " << arguments.getUrl() << " in " << durationSeconds
              << " s";
    code = status::ConnectFailed;
  }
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
  if (app->durationSeconds * 1000 < elapsedMs) {
    app->durationElapsed = true;
    g_main_loop_quit(app->mainLoop);
  }
  return G_SOURCE_CONTINUE;
}

int cQorApp::runWebApiMode() {
  auto server = std::make_unique<QorWebServer>(this, arguments.getWebApiAddress(), arguments.webApiPort);
  server->start();
  mainLoop = g_main_loop_new(nullptr, FALSE);

  // Ctrl-C's counterparts here, SIGINT and SIGTERM from a service manager,
  // are taken on the main loop.
  g_unix_signal_add(SIGINT, &cQorApp::onConsoleControl, this);
  g_unix_signal_add(SIGTERM, &cQorApp::onConsoleControl, this);

  // Without an open standard input there is nothing to watch; a watch on a
  // closed descriptor would fire on every loop pass.
  GIOChannel* input = nullptr;
  if (fcntl(0, F_GETFD) != -1) {
    input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &cQorApp::onStdinLine, this);
  }

  g_main_loop_run(mainLoop);

  // The signal sources and the input watch still hold this object.
  while (g_source_remove_by_user_data(this)) {}
  g_main_loop_unref(mainLoop);
  mainLoop = nullptr;
  if (input) g_io_channel_unref(input);

  server->stop();
  QOR_LOG() << "terminate the application";
  server.reset();
  return 0;
}

gboolean cQorApp::onConsoleControl(gpointer userData) {
  if (appInstance.load()) static_cast<cQorApp*>(userData)->requestStop();
  return G_SOURCE_CONTINUE;
}

// The stop callback is attached only once a stop is asked for: one that
// stayed attached would keep the loop from ever sleeping in its poll.
void cQorApp::requestStop() {
  stopRequested = true;
  g_idle_add(&cQorApp::onWebModeIdle, this);
}

gboolean cQorApp::onStdinLine(GIOChannel* channel, GIOCondition condition, gpointer userData) {
  auto* app = static_cast<cQorApp*>(userData);
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    const bool quit = status == G_IO_STATUS_NORMAL && line && (line[0] == 'q' || line[0] == 'Q');
    g_free(line);
    if (quit) app->requestStop();
    // At the end of input the descriptor stays readable: a watch left in
    // place would fire on every pass and starve the stop callback.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }
  // Hang-up or error without readable data: nothing more will come.
  return G_SOURCE_REMOVE;
}

gboolean cQorApp::onWebModeIdle(gpointer userData) {
  auto* app = static_cast<cQorApp*>(userData);
  if (app->stopRequested) {
    if (app->mainLoop) g_main_loop_quit(app->mainLoop);
    app->stopRequested = false;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace korr::qor::qorapp
