/* The engine's bounded scaler as a loadable plug-in, so that gst-launch-1.0
 * runs the very element the engine links in. Built for the benchmark only. */
#define PACKAGE "corvant-bench"

#include <gst/gst.h>

#include "gstqorvideoscale.h"

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_element_register(plugin, "qorvideoscale", GST_RANK_NONE, GST_TYPE_QOR_VIDEO_SCALE);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qorvideoscale, "Resizes video and keep aspect ratio",
                  plugin_init, "1.0", "LGPL", "Corvant benchmark", "local")
