// Entry of the engine: prepares the media framework and the NDI runtime,
// runs the application object and hands its result back as the exit code.
#include <gst/gst.h>

#include <clocale>
#include <csignal>
#include <cstdlib>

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
  // The framework stays silent whatever the environment holds: a front end
  // that starts the engine with GST_DEBUG set for itself may never read
  // the engine's standard error. Only the command line's --gst-debug
  // options, applied after this, turn categories on (the engine's log is
  // "corvant:4").
  g_setenv("GST_DEBUG", "0", TRUE);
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
