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
  // Once, before anything parses text: argument parsing runs on other
  // threads in some modes, where changing the locale would race. Only the
  // character types follow the user: numbers in the engine's texts and
  // launch descriptions keep the C form.
  std::setlocale(LC_CTYPE, "");
  g_setenv("GST_DEBUG", "0", TRUE);
  g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, discardLogMessage, nullptr);
  g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, discardLogMessage, nullptr);

  gst_init(&argc, &argv);
  korr::qor::qorapp::registerStaticPlugins();
  NDIlib_initialize();

  int result = 0;
  try {
    korr::qor::qorapp::cQorApp app;
    result = app.run(argc, argv);
  } catch (...) {
    gst_deinit();
    NDIlib_destroy();
    throw;
  }
  gst_deinit();
  NDIlib_destroy();
  return result;
}
