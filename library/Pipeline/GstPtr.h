/*
 * Smart pointers that drop one GStreamer reference when they go out of scope; they take over a
 * reference the caller already owns and add none.
 */
#pragma once

#include <gst/gst.h>

#include <memory>

namespace korr::qor {

// Owning references to framework objects, so every path releases them.
struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
// Messages are mini objects, not GstObjects, so they need their own unref call.
struct GstMessageUnref {
  void operator()(GstMessage* message) const {
    if (message) gst_message_unref(message);
  }
};

template <typename T>
using GstObjectPtr = std::unique_ptr<T, GstObjectUnref>;
using GstElementPtr = GstObjectPtr<GstElement>;
using GstBusPtr = GstObjectPtr<GstBus>;
using GstPadPtr = GstObjectPtr<GstPad>;
using GstMessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;

}  // namespace korr::qor
