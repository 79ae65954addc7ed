#include "cQorApp.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <glib-unix.h>
#include <signal.h>

#include "ArgumentString.h"
#include "PerformanceTestMode.h"
#include "QorPipelineBuilder.h"
#include "QorStatus.h"
#include "QorVersion.h"
#include "QorWebServer.h"
#include "cSourceNdiLister.h"
#include "cStaticDeviceLister.h"
#include "capture/QorWindows.h"
#include "core/ElementNames.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"
#include "pipeline/cAutoAppCaptureAndAppStreamingPipeline.h"
#include "qor/GstRef.h"

namespace korr::qor::qorapp {

std::atomic<cQorApp*> appInstance{nullptr};

namespace {

// Standard output may be a pipe whose reader has gone: a list that could not
// be written is a failed command.
bool writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int listSourceDevices(const std::string& format) {
  if (format != "plain" && format != "json") {
    QOR_LOG() << "Invalid device listing format ( " << format << " )";
    return -1;
  }
  cStaticDeviceLister lister;
  const std::string text = formatSourceDeviceList(*lister.getDevices(), format == "plain");
  return writeOut(text) ? 0 : 1;
}

// Windows of zero width or height are left out. The executable name is
// written like the title: a name may hold a quote or a backslash too, and
// either may hold bytes that are no UTF-8.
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
    out += ", \"application\": \"" + escapeJsonText(window.getExecutableName()) + "\"";
    out += ", \"label\": \"" + escapeJsonText(window.getLabel()) + "\"}";
  }
  out += "\n]\n";
  return writeOut(out) ? 0 : 1;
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
  return writeOut(list + "\n") ? 0 : 1;
}

int checkNdiSupport() {
  std::string version;
  const bool usable = probeNdiRuntime(&version);
  if (!writeOut(usable ? "NDI " + version + " supported\n" : "NDI unsupported\n")) return 1;
  return usable ? 0 : -1;
}

}  // namespace

int cQorApp::run(int argc, char** argv) {
  applyDefaultConfiguration(arguments);
  if (int parsed = arguments.parse(argc, argv, false); parsed != 0) return parsed;

  if (arguments.version) {
    return writeOut("Corvant Application version " + getVersionString() + " (release build)\n") ? 0 : 1;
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
  // Everything the mode writes from here on, the server's listening line
  // first, goes through the relay: a worker that prints while it holds the
  // operation lock can then never be held there by a reader that does not
  // read.
  cOutputRelay relay;
  relay.start();
  auto server = std::make_unique<QorWebServer>(this, arguments.getWebApiAddress(), arguments.webApiPort);
  server->start();
  if (!server->waitUntilListening()) {
    // No port could be had: a mode that serves nobody is a failure, not a
    // run to wait out until someone stops it.
    server->stop();
    server.reset();
    return 1;
  }
  mainLoop = g_main_loop_new(nullptr, FALSE);

  // Ctrl-C's counterparts here, SIGINT and SIGTERM from a service manager,
  // are taken on the main loop. The handlers stay installed for the rest of
  // the process: removing them would give the signals back their default
  // action, and a second one during the shutdown below would end the
  // process with its pipelines still running. They act through appInstance
  // alone, and no loop runs the default context after this mode.
  g_unix_signal_add(SIGINT, &cQorApp::onConsoleControl, nullptr);
  g_unix_signal_add(SIGTERM, &cQorApp::onConsoleControl, nullptr);

  // Only standard input that was really there is watched: a descriptor 0
  // that the process found closed holds /dev/null.
  if (standardInputWasOpen() && input.open()) {
    inputChannel = g_io_channel_unix_new(input.descriptor());
    watchInput();
  }

  g_main_loop_run(mainLoop);

  // The input watch (or its pause) and a pending stop callback still hold
  // this object.
  while (g_source_remove_by_user_data(this)) {}
  g_main_loop_unref(mainLoop);
  mainLoop = nullptr;
  if (inputChannel) g_io_channel_unref(inputChannel);
  inputChannel = nullptr;
  input.close();

  server->stop();
  QOR_LOG() << "terminate the application";
  server.reset();
  return 0;
}

gboolean cQorApp::onConsoleControl(gpointer) {
  if (cQorApp* app = appInstance.load()) app->requestStop();
  return G_SOURCE_CONTINUE;
}

// The stop callback is attached only once a stop is asked for: one that
// stayed attached would keep the loop from ever sleeping in its poll.
void cQorApp::requestStop() {
  stopRequested = true;
  g_idle_add(&cQorApp::onWebModeIdle, this);
}

// Raw bytes, read without blocking: a partial line, a NUL or bytes that are
// no UTF-8 wait in the input's own buffer or are tested as they are, and
// the watch goes only when no more input can come.
gboolean cQorApp::onStdinLine(GIOChannel*, GIOCondition, gpointer userData) {
  auto* app = static_cast<cQorApp*>(userData);
  bool quit = false;
  const auto next = app->input.readAvailable([&](std::string_view line) {
    if (!line.empty() && (line[0] == 'q' || line[0] == 'Q')) quit = true;
  });
  if (quit) app->requestStop();
  switch (next) {
    case cStandardInputLines::Next::Wait: return G_SOURCE_CONTINUE;
    case cStandardInputLines::Next::Pause:
      // Input that never runs dry is taken in bursts: in between, the loop
      // sleeps and its other sources (the stop among them) run.
      g_timeout_add(static_cast<guint>(cStandardInputLines::kPause.count()), &cQorApp::onStdinResume, app);
      return G_SOURCE_REMOVE;
    case cStandardInputLines::Next::End: break;
  }
  return G_SOURCE_REMOVE;
}

gboolean cQorApp::onStdinResume(gpointer userData) {
  static_cast<cQorApp*>(userData)->watchInput();
  return G_SOURCE_REMOVE;
}

void cQorApp::watchInput() {
  g_io_add_watch(inputChannel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL),
                 &cQorApp::onStdinLine, this);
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
