#include "pipeline/cPipeline.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "pipeline/PipelineError.h"

namespace korr::qor {

namespace {

constexpr gint64 kTickMicroseconds = 1000000;

bool stateChangeFailed(GstStateChangeReturn result) { return result == GST_STATE_CHANGE_FAILURE; }

// Posted by a stop so that the bus wait ends at once instead of running out
// its second: the NULL state flushes the bus, which swallows the state
// messages that would otherwise wake it.
constexpr char kWakeName[] = "qor-pipeline-wake";

void wakeBus(GstElement* element) {
  auto bus = gst::adopt(gst_element_get_bus(element));
  if (bus) gst_bus_post(bus.get(), gst_message_new_application(nullptr, gst_structure_new_empty(kWakeName)));
}

const char* progressTypeName(GstProgressType type) {
  switch (type) {
    case GST_PROGRESS_TYPE_START: return "start";
    case GST_PROGRESS_TYPE_CONTINUE: return "continue";
    case GST_PROGRESS_TYPE_COMPLETE: return "complete";
    case GST_PROGRESS_TYPE_CANCELED: return "canceled";
    case GST_PROGRESS_TYPE_ERROR: return "error";
  }
  return "unknown";
}

// A bus made while the process had no descriptor left has no poll to wait
// on: every timed wait on it returns at once, so a bus thread on it would
// spin. Such a pipeline cannot run.
bool busCanWait(GstElement* element) {
  auto bus = gst::adopt(element ? gst_element_get_bus(element) : nullptr);
  if (!bus) return false;
  GPollFD pollFd{-1, 0, 0};
  gst_bus_get_pollfd(bus.get(), &pollFd);
  return pollFd.fd >= 0;
}

void printStartError() {
  std::fputs("An error occurred!", stdout);
  std::fflush(stdout);
}

}  // namespace

cPipeline::~cPipeline() {
  QOR_PIPELINE_LOG() << "cPipeline::~cPipeline()";
#if !defined(NDEBUG) || defined(QOR_SANITIZED_BUILD)
  {
    // A thread still to join, or one joined by a level below the type it
    // was started as, ran on while that type's members were destroyed.
    std::lock_guard lock(threadMutex);
    if (busThread.joinable() || (joinedAs && startedAs && *joinedAs != *startedAs)) {
      std::fprintf(stderr, "%s: the destructor of %s must call shutdown() first\n", "cPipeline",
                   startedAs ? startedAs->name() : "a pipeline");
      std::abort();
    }
  }
#endif
  shutdown();
  releaseElement();
}

void cPipeline::shutdown() { stopAndJoin(); }

void cPipeline::stopAndJoin() {
  auto element = getElementRef();
  running = false;
  if (element && !onBusThread()) {
    // Wake and join the loop before the NULL state, which would flush the
    // wake-up away.
    wakeBus(element.get());
    joinBusThread();
  }
  if (element) gst_element_set_state(element.get(), GST_STATE_NULL);
  joinBusThread();
}

void cPipeline::joinBusThread() {
  // A stop from the bus thread itself only clears the flag: the loop ends on
  // its own and a later stop or the destructor joins it.
  if (onBusThread()) return;
  std::lock_guard lock(threadMutex);
  if (busThread.joinable()) {
    busThread.join();
    joinedAs = &typeid(*this);
  }
  busThread = std::thread();
  busThreadId = std::thread::id();
}

gst::ElementRef cPipeline::getElementRef() const {
  std::lock_guard lock(elementMutex);
  return gst::retain(element.get());
}

bool cPipeline::hasElement() const {
  std::lock_guard lock(elementMutex);
  return element != nullptr;
}

namespace {

// Stops an element that is being let go; the reference goes with it.
void dropElement(gst::ElementRef previous) {
  if (previous) gst_element_set_state(previous.get(), GST_STATE_NULL);
}

}  // namespace

void cPipeline::setElement(gst::ElementRef owned) {
  if (owned && !GST_IS_PIPELINE(owned.get())) {
    auto pipeline = gst::retain(gst_pipeline_new(nullptr));
    gst_bin_add(GST_BIN(pipeline.get()), owned.get());
    owned = std::move(pipeline);
  }
  gst::ElementRef previous;
  {
    std::lock_guard lock(elementMutex);
    previous = std::exchange(element, std::move(owned));
    elementName = element ? GST_OBJECT_NAME(element.get()) : "";
  }
  dropElement(std::move(previous));
}

void cPipeline::releaseElement() {
  gst::ElementRef previous;
  {
    std::lock_guard lock(elementMutex);
    previous = std::move(element);
  }
  dropElement(std::move(previous));
}

std::string cPipeline::getName() const {
  std::lock_guard lock(elementMutex);
  if (!customName.empty()) return customName;
  if (!element) return "null";
  if (elementName.empty()) elementName = GST_OBJECT_NAME(element.get());
  return elementName;
}

std::string cPipeline::getElementName() const {
  std::lock_guard lock(elementMutex);
  return elementName;
}

void cPipeline::setName(std::string name) {
  std::lock_guard lock(elementMutex);
  customName = std::move(name);
}

std::string cPipeline::getStatusText() const {
  switch (status.load()) {
    case PipelineStatus::NotStarted: return "Not started";
    case PipelineStatus::Running: return "Running";
    case PipelineStatus::Error: return "Error";
  }
  return "Unknown";
}

int32_t cPipeline::startPipeline(bool synchronous) {
  if (!hasElement()) {
    QOR_LOG() << "[" << static_cast<const void*>(this) << "] GStreamer Pipeline is not build";
    return status::StartFailed;
  }
  if (!busCanWait(getElementRef().get())) {
    QOR_PIPELINE_LOG() << "The pipeline's bus cannot wait for messages: no descriptor was left for it";
    status = PipelineStatus::Error;
    errorCode = status::StartFailed;
    releaseElement();
    running = false;
    return errorCode;
  }
  std::lock_guard lock(threadMutex);
  if (busThread.joinable()) {
    // Assigning over a joinable thread ends the process: join a finished
    // loop first, and refuse to start twice while one still runs.
    if (running) {
      QOR_PIPELINE_LOG() << "Pipeline thread already running";
      return status::StartFailed;
    }
    busThread.join();
  }
  if (synchronous) {
    if (int32_t result = setPlaying(); result != 0) return result;
  }
  startBusThread(!synchronous);
  return 0;
}

void cPipeline::startBusThread(bool setPlayingHere) {
  QOR_PIPELINE_LOG() << "Pipeline thread started";
  running = true;
  startedAs = &typeid(*this);
  joinedAs = nullptr;
  busThread = std::thread([this, setPlayingHere] {
    busThreadId = std::this_thread::get_id();
    runBusLoop(setPlayingHere);
  });
}

bool cPipeline::stopPipeline() {
  QOR_PIPELINE_LOG() << "Wait pipeline thread to stop";
  if (onBusThread()) {
    // A thread cannot join itself: clear the flag and let the loop end; a
    // later stop or the destructor joins it.
    setNull();
    return true;
  }
  bool joinable;
  {
    std::lock_guard lock(threadMutex);
    joinable = busThread.joinable();
  }
  if (joinable) {
    stopAndJoin();
    // The loop may have read PLAYING last; once it is gone only an error is
    // worth keeping.
    if (status != PipelineStatus::Error) status = PipelineStatus::NotStarted;
    QOR_PIPELINE_LOG() << "Pipeline thread stopped";
  } else {
    QOR_PIPELINE_LOG() << "No available pipeline to stop";
  }
  return true;
}

bool cPipeline::restartPipeline() {
  QOR_PIPELINE_LOG() << "Restarting pipeline (stop) ...";
  stopPipeline();
  running = false;
  releaseElement();
  status = PipelineStatus::NotStarted;
  joinBusThread();
  QOR_PIPELINE_LOG() << "Restarting pipeline (start) ...";
  // The element was released with the stop, so a restart builds it anew.
  int32_t result = buildPipeline() ? startPipeline(false) : (errorCode != 0 ? errorCode.load() : status::StartFailed);
  QOR_PIPELINE_LOG() << "Restarted pipeline";
  return result == 0;
}

bool cPipeline::play() {
  auto element = getElementRef();
  if (element && !stateChangeFailed(gst_element_set_state(element.get(), GST_STATE_PLAYING))) {
    running = true;
    return true;
  }
  printStartError();
  releaseElement();
  return false;
}

void cPipeline::setNull() {
  if (auto element = getElementRef()) gst_element_set_state(element.get(), GST_STATE_NULL);
  running = false;
}

bool cPipeline::replay() {
  if (onBusThread()) {
    // The loop at hand goes on as long as play() sets `running` again.
    setNull();
    play();
    sourceEnded = false;
    return running;
  }
  // The NULL state ends the bus loop; the new PLAYING gets a loop of its own,
  // as a start does, or nothing would tick or handle the bus from here on.
  stopAndJoin();
  const bool played = play();
  sourceEnded = false;
  if (played) {
    std::lock_guard lock(threadMutex);
    startBusThread(false);
  }
  return running;
}

int32_t cPipeline::setPlaying() {
  auto element = getElementRef();
  if (!element) {
    running = false;
    return errorCode != 0 ? errorCode.load() : status::StartFailed;
  }
  auto bus = gst::adopt(gst_element_get_bus(element.get()));
  if (!stateChangeFailed(gst_element_set_state(element.get(), GST_STATE_PLAYING))) return errorCode;

  status = PipelineStatus::Error;
  printStartError();
  auto message = gst::adopt(bus ? gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR) : nullptr);
  if (message) {
    PipelineErrorInfo info = PipelineErrorInfo::fromMessage(message.get());
    errorCode = classifyPipelineError(info);
    QOR_PIPELINE_LOG() << "Fatal error received from element [" << info.elementName << "]: " << info.messageText;
    QOR_PIPELINE_LOG() << "Debugging information: " << info.debugText;
  } else if (errorCode == 0) {
    // Refused with nothing on the bus to say why: still a failed start.
    errorCode = status::StartFailed;
  }
  releaseElement();
  running = false;
  return errorCode;
}

void cPipeline::runBusLoop(bool setPlayingHere) {
  if (!hasElement()) {
    QOR_LOG() << "[" << static_cast<const void*>(this) << "] GStreamer Pipeline is not build";
    running = false;
    return;
  }
  if (setPlayingHere && setPlaying() != 0) return;

  gst::BusRef bus;
  if (auto element = getElementRef()) bus = gst::adopt(gst_element_get_bus(element.get()));
  if (!bus) {
    running = false;
    return;
  }
  constexpr auto mask = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_STATE_CHANGED |
                                                    GST_MESSAGE_PROGRESS | GST_MESSAGE_APPLICATION);
  gint64 now = g_get_monotonic_time();
  gint64 deadline = now + kTickMicroseconds;
  do {
    const gint64 left = deadline - now;
    // A negative wait would be GST_CLOCK_TIME_NONE, an endless one.
    const GstClockTime timeout = left > 0 ? static_cast<GstClockTime>(left) * 1000 : 0;
    if (auto message = gst::adopt(gst_bus_timed_pop_filtered(bus.get(), timeout, mask))) {
      // Application messages are not ours to handle; they were only let
      // through for the stop's wake-up.
      if (GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_APPLICATION) handleBusMessage(message.release());
    }
    if (!running) break;
    now = g_get_monotonic_time();
    if (now > deadline) {
      tick();
      deadline += kTickMicroseconds;
    }
  } while (running);
  bus.reset();
  QOR_PIPELINE_LOG() << "Pipeline loop ended";
}

void cPipeline::handleBusMessage(GstMessage* message) {
  auto owned = gst::adopt(message);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      QOR_PIPELINE_LOG() << "End-Of-Stream reached";
      running = false;
      break;
    case GST_MESSAGE_ERROR: {
      gst::ErrorRef error;
      gst::CharsRef debug;
      gst_message_parse_error(message, error.out(), debug.out());
      QOR_PIPELINE_LOG() << "Fatal error received from element" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message))
                         << (error ? error->message : "");
      QOR_PIPELINE_LOG() << "Debugging information: " << (debug ? debug.get() : "none");
      status = PipelineStatus::Error;
      running = false;
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      bool fromPipeline;
      {
        std::lock_guard lock(elementMutex);
        fromPipeline = element && GST_MESSAGE_SRC(message) == GST_OBJECT(element.get());
      }
      if (!fromPipeline) break;
      GstState oldState, newState, pending;
      gst_message_parse_state_changed(message, &oldState, &newState, &pending);
      QOR_PIPELINE_LOG() << "Pipeline state changed from " << gst_element_state_get_name(oldState) << " to "
                         << gst_element_state_get_name(newState);
      status = newState == GST_STATE_PLAYING ? PipelineStatus::Running : PipelineStatus::NotStarted;
      if (oldState == GST_STATE_PAUSED && (newState == GST_STATE_READY || newState == GST_STATE_NULL)) {
        QOR_PIPELINE_LOG() << "Pipeline terminated";
        running = false;
      }
      break;
    }
    case GST_MESSAGE_PROGRESS: {
      GstProgressType type;
      gst::CharsRef code;
      gst::CharsRef text;
      gst_message_parse_progress(message, &type, code.out(), text.out());
      QOR_PIPELINE_LOG() << "Progress: type [" << progressTypeName(type) << "], code [" << (code ? code.get() : "")
                         << "], text [" << (text ? text.get() : "") << "]";
      break;
    }
    default: QOR_PIPELINE_LOG() << "Unexpected message received from the GStreamer pipeline bus";
  }
}

}  // namespace korr::qor
