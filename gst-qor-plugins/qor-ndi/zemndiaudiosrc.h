#pragma once

#include <gst/audio/audio.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include "zemndiutil.h"

G_BEGIN_DECLS

struct ZEMNdiAudioSrc {
  GstPushSrc parent;
  ZemNdiCommon common;
  gboolean started;
  GstAudioInfo audioInfo;
  GstClockTime latency;
  QorNdiRecvInstance receiver;
  QorNdiRecvSettings settings;
  GstClockTime firstTimecode, firstTimestamp;
  gint64 frameCount;
  gint64 bufferCount;
  GstClockTime firstReceivedTime;
  QorNdiRecvPerformance total, dropped;
  QorNdiRecvQueue queue;
  guint64 blockSize;
  guint64 accumulationCapacity;
  guint8* accumulation;
  guint64 accumulatedBytes;
  QorNdiAudioFrame heldFrame;
  gboolean heldFromRuntime;  // else its data is the element's own
  gboolean reconfigure;
  GMutex lock;
  GstAudioInfo pendingAudioInfo;
  // The frame that changed the format, for the next create's block size and
  // latency. Its samples and metadata are not kept: the frame is heldFrame
  // at once and may go back to the runtime within the same gathering.
  QorNdiAudioFrame pendingFrame;
  GstClockTime runningTotal;
  // Guards audioInfo and started for get-caps, which other threads call.
  GMutex infoLock;
  // Frames refused for a rate, channel count or length of 0.
  gint64 refusedFrames;
};

struct ZEMNdiAudioSrcClass {
  GstPushSrcClass parent;
};

GType zem_ndi_audio_src_get_type(void);
#define ZEM_TYPE_NDI_AUDIO_SRC (zem_ndi_audio_src_get_type())

// Sets the element's own state, waiting (bounded) for it when the change
// fails. A format change does not pause the element through it: made from
// the streaming thread, the change would wait for that same thread, so
// create negotiates the new caps there while the element keeps playing.
void gst_ndiaudiosrc_set_state(GstElement* element, GstState state, const char* stateName);

// Registers the "zemndiaudiosrc" plug-in statically; TRUE once registered.
gboolean zem_ndi_audio_src_register_static(void);

G_END_DECLS
