#pragma once

// Shared part of every stand-in: a live push source that hands out
// pre-filled memory at the negotiated rate, paced by the pipeline's clock and
// stamped with the running time its slot was due at. The background is
// written once per negotiation; a camera or sound input hands it out as it
// is, so a buffer costs no more than its header whatever its size. A screen
// changes a small square of it in every picture (what is on a screen moves,
// and an encoder then has something to code in every picture, not only in
// its key frames): its pictures are copies of the background that are used
// again once downstream has let go of them, so a picture costs the square.
// The stand-in elements derive from it and choose, per configuration, what
// it produces.

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace korr::qor::platform::capture {

// How many pictures a screen keeps in flight at most; past them it hands out
// its background again.
inline constexpr guint kScreenPictures = 8;

struct QorStandinSrc {
  GstPushSrc parent;
  GMutex lock;
  gboolean flushing;
  GstClockID waiting;  // the clock wait in progress, for unlock
  // Buffer `slot` is due at origin + slot periods (running time); origin is
  // none until the first buffer of a negotiation.
  GstClockTime origin;
  guint64 slot;
  guint64 produced;
  gint periodNum;  // a period is periodNum / periodDen seconds
  gint periodDen;
  GstCaps* caps;
  GstMemory* block;  // the background
  GstVideoInfo video;
  GstMemory* pictures[kScreenPictures];
  guint pictureCount;
  guint32 noise;
};

struct QorStandinSrcClass {
  GstPushSrcClass parent;
  // The caps this configuration can produce (a screen offers a range of
  // frame rates), or nullptr after posting the error a real element would
  // post.
  GstCaps* (*prepare)(QorStandinSrc* self);
  // A screen capture's picture changes, and a screen that falls far behind
  // skips the pictures it missed. Cameras and sound inputs deliver what
  // their device buffered.
  gboolean screen;
};

GType qor_standin_src_get_type();

}  // namespace korr::qor::platform::capture
