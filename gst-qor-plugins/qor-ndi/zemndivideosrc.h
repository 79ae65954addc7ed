#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "zemndiutil.h"

G_BEGIN_DECLS

struct ZEMNdiVideoSrc {
  GstPushSrc parent;
  ZemNdiCommon common;
  gint colorFormat;
  gint bandwidth;
  gboolean started;
  GstVideoInfo videoInfo;
  GstClockTime latency;
  QorNdiRecvInstance receiver;
  QorNdiRecvSettings settings;
  GstClockTime firstTimecode, firstTimestamp;
  GstClockTime lastTimecode, lastTimestamp;
  gint64 frameCount;
  GstClockTime firstReceivedTime;
  QorNdiRecvPerformance total, dropped;
  QorNdiRecvQueue queue;
  QorNdiVideoFrame heldFrame;
  gboolean heldFromRuntime;  // else its data is the element's own
  // The frame that brought the format of pendingVideoInfo; its pixels and
  // metadata belong to heldFrame once the buffer of its fill is copied.
  QorNdiVideoFrame pendingFrame;
  gboolean reconfigure;
  GstVideoInfo pendingVideoInfo;
  GMutex lock;
  // Guards videoInfo for get-caps, which other threads call.
  GMutex infoLock;
  // Frames refused for a frame rate that cannot time them.
  gint64 refusedFrames;
  // Times of the sender's clock are rebased on the first frame that carries
  // one: buffer time = anchorRunning + (sender time - anchorSender).
  GstClockTime anchorSender, anchorRunning;
  GstClockTime lastPts;
};

struct ZEMNdiVideoSrcClass {
  GstPushSrcClass parent;
};

GType zem_ndi_video_src_get_type(void);
#define ZEM_TYPE_NDI_VIDEO_SRC (zem_ndi_video_src_get_type())

// Applies the colorimetry element of an NDI frame's metadata to info; TRUE
// when at least one of its fields was taken.
gboolean gst_ndivideosrc_update_video_info_with_metadata(GstObject* object, GstVideoInfo* info, const char* metadata);

// Sets the element's own state, waiting (bounded) for it when the change
// fails. A format change does not pause the element through it: made from
// the streaming thread, the change would wait for that same thread, so
// create negotiates the new caps there while the element keeps playing.
void gst_ndivideosrc_set_state(GstElement* element, GstState state, const char* stateName);

// Registers the "zemndivideosrc" plug-in statically; TRUE once registered.
gboolean zem_ndi_video_src_register_static(void);

G_END_DECLS
