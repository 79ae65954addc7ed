#pragma once

#include <gst/gst.h>

namespace korr::qor {

// A source whose data the application hands over through callbacks.
class cCaptureAppCallback {
 public:
  // The signatures of the appsrc "need-data" and "enough-data" signals, to
  // which the pipeline connects them.
  using NeedDataCallback = void (*)(GstElement* appsrc, guint length, gpointer userData);
  using EnoughDataCallback = void (*)(GstElement* appsrc, gpointer userData);

  virtual ~cCaptureAppCallback() = default;

  bool setNeedDataCallback(NeedDataCallback function, void* userData) {
    needData = function;
    needDataUser = userData;
    return true;
  }
  bool setEnoughDataCallback(EnoughDataCallback function, void* userData) {
    enoughData = function;
    enoughDataUser = userData;
    return true;
  }
  NeedDataCallback getNeedDataCallback() const { return needData; }
  void* getNeedDataUserData() const { return needDataUser; }
  EnoughDataCallback getEnoughDataCallback() const { return enoughData; }
  void* getEnoughDataUserData() const { return enoughDataUser; }

 private:
  NeedDataCallback needData = nullptr;
  void* needDataUser = nullptr;
  EnoughDataCallback enoughData = nullptr;
  void* enoughDataUser = nullptr;
};

// A source the pipeline pulls buffers from on a thread of its own.
class cCaptureAutoAppSrc {
 public:
  virtual ~cCaptureAutoAppSrc() = default;
  // A new buffer owned by the caller, or nullptr when none is available.
  virtual GstBuffer* getNextBuffer() = 0;
  // True once the buffer just returned was the last.
  virtual bool hasEnded() = 0;
};

}  // namespace korr::qor
