#pragma once

#include <gst/gst.h>

namespace korr::qor {

// A source whose data the application hands over through callbacks.
class cCaptureAppCallback {
 public:
  using DataCallback = void (*)(void* userData);

  virtual ~cCaptureAppCallback() = default;

  bool setNeedDataCallback(DataCallback function, void* userData) {
    needData = function;
    needDataUser = userData;
    return true;
  }
  bool setEnoughDataCallback(DataCallback function, void* userData) {
    enoughData = function;
    enoughDataUser = userData;
    return true;
  }
  DataCallback getNeedDataCallback() const { return needData; }
  void* getNeedDataUserData() const { return needDataUser; }
  DataCallback getEnoughDataCallback() const { return enoughData; }
  void* getEnoughDataUserData() const { return enoughDataUser; }

 private:
  DataCallback needData = nullptr;
  void* needDataUser = nullptr;
  DataCallback enoughData = nullptr;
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
