#ifndef GST_QOR_VIDEO_SCALE_H
#define GST_QOR_VIDEO_SCALE_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QOR_VIDEO_SCALE (gst_qor_video_scale_get_type())
G_DECLARE_FINAL_TYPE(GstQorVideoScale, gst_qor_video_scale, GST, QOR_VIDEO_SCALE, GstBin)

/* Registers the "qorvideoscale" plug-in with the registry as a static
 * plug-in, claiming the GStreamer version this file is built against (the
 * core silently refuses a plug-in that claims a newer one). TRUE once the
 * plug-in is registered; calling it again does nothing more. */
gboolean gst_qor_video_scale_register_static(void);

G_END_DECLS

#endif
