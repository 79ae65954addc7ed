// Entry of the engine: prepares the media framework and the NDI runtime,
// runs the application object and hands its result back as the exit code.
#include <gst/gst.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string>

#include "QorNdiRuntime.h"
#include "QorStandardStreams.h"
#include "QorStaticPlugins.h"
#include "cQorApp.h"
#include "core/QorLog.h"

namespace {

void discardLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a standard descriptor that is closed would be the next
  // one anything opens.
  korr::qor::qorapp::occupyClosedStandardStreams();
  // A reader that leaves (of a pipe on standard output or error, of a file
  // an output writes) ends each write with EPIPE, which the writer handles
  // as the failure it is; the signal would end the whole engine with every
  // pipeline.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file that reaches the size limit (a report, a snapshot): the
  // write fails with EFBIG and is handled, instead of the signal ending the
  // engine.
  std::signal(SIGXFSZ, SIG_IGN);
  // Once, before anything parses text: argument parsing runs on other
  // threads in some modes, where changing the locale would race. Only the
  // character types follow the user: numbers in the engine's texts and
  // launch descriptions keep the C form.
  std::setlocale(LC_CTYPE, "");
  // The framework stays silent unless asked: what the user's GST_DEBUG asks
  // for comes after the "0" and the --gst-debug options after both, so the
  // engine's log ("corvant:4") is turned on the way every GStreamer
  // program's categories are.
  const gchar* userDebug = g_getenv("GST_DEBUG");
  g_setenv("GST_DEBUG", userDebug ? (std::string("0,") + userDebug).c_str() : "0", TRUE);
  g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, discardLogMessage, nullptr);
  g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, discardLogMessage, nullptr);

  korr::qor::openLogCategory();
  gst_init(&argc, &argv);
  korr::qor::qorapp::registerStaticPlugins();
  NDIlib_initialize();

  int result = 0;
  try {
    korr::qor::qorapp::cQorApp app;
    result = app.run(argc, argv);
  } catch (...) {
    korr::qor::closeLogCategory();
    gst_deinit();
    NDIlib_destroy();
    throw;
  }
  korr::qor::closeLogCategory();
  gst_deinit();
  NDIlib_destroy();
  return result;
}
