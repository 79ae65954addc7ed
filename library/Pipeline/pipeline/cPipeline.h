#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>

#include "QorStatus.h"
#include "core/QorLog.h"
#include "pipeline/PipelineStatus.h"
#include "pipeline/cRetryHandler.h"
#include "qor/GstRef.h"

namespace korr::qor {

// Owns one pipeline element and its life: starts it, watches its bus on a
// thread of its own with a per-second hook, stops it and reports status.
//
// Teardown rule for subclasses: the bus thread runs tick() and
// handleBusMessage() on the derived object, so every destructor of a class
// that adds state those touch must call shutdown() first, before its own
// members go. Debug and sanitizer builds check it: a pipeline whose bus
// thread was not stopped by the destructor of the class it was started as
// ends the process from the base destructor.
class cPipeline {
 public:
  cPipeline() = default;
  cPipeline(const cPipeline&) = delete;
  cPipeline& operator=(const cPipeline&) = delete;
  virtual ~cPipeline();

  virtual bool buildPipeline() = 0;
  // 0 on success, else the status code of the failure.
  virtual int32_t startPipeline(bool synchronous);
  virtual bool stopPipeline();
  virtual bool restartPipeline();
  virtual bool play();
  virtual void setNull();
  virtual bool replay();
  virtual bool isRunning() { return running; }
  virtual bool hasSourceEnded() { return sourceEnded; }
  // Takes ownership of the message and releases it.
  virtual void handleBusMessage(GstMessage* message);
  // The per-second hook, run on the bus thread.
  virtual bool tick() { return true; }

  std::string getName() const;
  void setName(std::string name);
  PipelineStatus getStatus() const { return status; }
  std::string getStatusText() const;

  // A reference of the caller's own to the element (empty when there is
  // none). Safe while another thread starts or stops the pipeline.
  gst::ElementRef getElementRef() const;

  // Status code of the last failure, 0 when none.
  std::atomic<int32_t> errorCode{0};

 protected:
  int32_t setPlaying();
  // Stops the element and joins the bus thread; idempotent. Every level's
  // destructor calls it before its members are destroyed.
  void shutdown();
  // Keeps a freshly built element. A parse result that is not a pipeline (a
  // bare element or a bin) is put into a new pipeline.
  void setElement(gst::ElementRef built);
  // Drops the element, setting it to NULL first.
  void releaseElement();
  bool hasElement() const;
  // The element's name as kept at build time; unlike getName() it ignores
  // the custom name and outlives the element.
  std::string getElementName() const;
  bool onBusThread() const { return busThreadId.load() == std::this_thread::get_id(); }

  // One line of the pipeline's own log form: "[" address "][" name "] " text.
  class Log {
   public:
    Log(const cPipeline* owner, const LogSite& site) : site(site) {
      line << "[" << static_cast<const void*>(owner) << "][" << owner->getName() << "] ";
    }
    Log(const Log&) = delete;
    ~Log() { logWrite(line.str(), site); }
    template <typename T>
    Log& operator<<(const T& value) {
      line << value;
      return *this;
    }

   private:
    LogSite site;
    std::ostringstream line;
  };

  std::atomic<bool> running{false};
  std::atomic<PipelineStatus> status{PipelineStatus::NotStarted};
  std::atomic<bool> sourceEnded{false};

 private:
  void runBusLoop(bool setPlayingHere);
  // Called with threadMutex held and no joinable bus thread.
  void startBusThread(bool setPlayingHere);
  void joinBusThread();
  void stopAndJoin();

  mutable std::mutex elementMutex;  // guards element and elementName
  gst::ElementRef element;
  mutable std::string elementName;
  std::string customName;

  std::mutex threadMutex;  // guards busThread, startedAs, joinedAs
  std::thread busThread;
  std::atomic<std::thread::id> busThreadId{};
  // The dynamic type the bus thread was started on and the one it was last
  // joined from: in a destructor the latter names the level running it.
  const std::type_info* startedAs = nullptr;
  const std::type_info* joinedAs = nullptr;
};

#define QOR_PIPELINE_LOG() \
  for (bool qorLogOnce = ::korr::qor::logEnabled(); qorLogOnce; qorLogOnce = false) Log(this, QOR_LOG_SITE())

}  // namespace korr::qor
