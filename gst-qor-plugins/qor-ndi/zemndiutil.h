#pragma once

// What the two NDI source elements share: loading the runtime, finding the
// sender and connecting a receiver, the first-frame wait, timestamp modes,
// the video frame copy, caps updates from the streaming thread, the latency
// answer, buffer times and the common properties.

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "QorNdiRuntime.h"

enum {
  ZEM_NDI_TIMESTAMP_RECEIVED_TIME = 0,
  ZEM_NDI_TIMESTAMP_TIMECODE = 1,
  ZEM_NDI_TIMESTAMP_TIMESTAMP = 2,
  ZEM_NDI_TIMESTAMP_AUTO = 3
};

// Property ids both elements use.
enum { ZEM_NDI_PROP_NDI_NAME = 1, ZEM_NDI_PROP_RECEIVER_NDI_NAME, ZEM_NDI_PROP_CONNECT_TIMEOUT, ZEM_NDI_PROP_TIMEOUT };

// The members both elements keep first in their instance.
struct ZemNdiCommon {
  const NDIlib_v4* runtime;
  void* runtimeModule;
  gchar* ndiName;
  gchar* receiverNdiName;
  guint connectTimeoutMs;
  guint timeoutMs;
  gint timestampMode;
  GstDebugCategory* category;
};

gboolean ndiutil_load_runtime(void** module, const NDIlib_v4** runtime);
// Loads the runtime into common (defaults set, element error when it fails)
// and, when it loaded, makes the element a live source in time format.
void ndiutil_init_common(GstElement* element, ZemNdiCommon* common, GstDebugCategory* category, gint timestampMode);
void ndiutil_finalize_common(ZemNdiCommon* common);

void ndiutil_resolve_timestamp_mode(const char* senderName, gint* mode);

// Copies the frame's lines into a picture of the target's layout, never more
// lines or bytes a line than both sides hold.
gboolean ndiutil_copy_video_frame(const QorNdiVideoFrame* frame, const GstVideoInfo* info, guint8* data);

// The start's steps before the element's own: a runtime, a sender name, the
// sender found on the network and a receiver connected to it. FALSE (with
// the element error where there is one) when the start must fail.
gboolean ndiutil_connect_receiver(GstElement* element, ZemNdiCommon* common, QorNdiRecvSettings* settings,
                                  QorNdiRecvInstance* receiver);

// Running time of the element now (clock time less base time), or none.
GstClockTime ndiutil_running_time(GstElement* element);
// The sender's 100 ns time as a clock time (none stays none).
GstClockTime ndiutil_ndi_time(int64_t value);

// Pushes new caps downstream from the streaming thread and waits, bounded,
// for the peer to hold them.
gboolean ndiutil_update_caps(GstBaseSrc* src, GstCaps* caps, GstDebugCategory* category);

// Sets the element's own state; when the change fails, waits (bounded) for
// the element to reach the state all the same.
void ndiutil_set_state(GstElement* element, GstState state, const char* stateName, GstDebugCategory* category);

// Hands a filled buffer out, or releases it when the fill failed.
GstFlowReturn ndiutil_deliver(GstBuffer* buffer, GstFlowReturn result, GstBuffer** out);

void ndiutil_get_times(GstBaseSrc* src, GstBuffer* buffer, GstClockTime* start, GstClockTime* end);
// TRUE when the query was a LATENCY query answered from latency.
gboolean ndiutil_answer_latency(GstBaseSrc* src, GstQuery* query, GstClockTime latency, gint timestampMode,
                                GstDebugCategory* category);

void ndiutil_install_property(GObjectClass* klass, guint id, const char* ndiNameNick);
gboolean ndiutil_set_property(GObject* object, ZemNdiCommon* common, guint id, const GValue* value);
gboolean ndiutil_get_property(ZemNdiCommon* common, guint id, GValue* value);
// The enum of timestamp modes; audio's first nick is "receive-time".
GType ndiutil_timestamp_mode_type(gboolean audio);

// Registers a plug-in of one element statically, once.
gboolean ndiutil_register_plugin(const char* name, const char* description, GstPluginInitFunc init);
