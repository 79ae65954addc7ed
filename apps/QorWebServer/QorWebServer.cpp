/*
 * Connects the web API's routes to the work behind them: the constructor puts one lambda per route
 * into the HTTP server's slots, and each lambda calls the handler of its route on this object.
 * Handlers run on the server's workers, possibly several at once, and report their outcome as an
 * Error while filling the record or list they were given. Those that start, stop, delete or look
 * up a single pipeline hold opMutex for the whole operation; inserting and erasing take mapMutex
 * as well, because the status list walks the map under that lock alone. The source and info
 * handlers touch neither lock.
 */
#include "QorWebServer.h"

#include <stdexcept>

#include "DescriptorBudget.h"
#include "QorStatus.h"
#include "QorVersion.h"
#include "capture/QorWindows.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"

namespace korr::qor {

namespace {

const char kNotFound[] = "Pipeline not found";

// The entry and closing log lines every handler writes around its work.
class HandlerLog {
 public:
  // Keeps the pointer, not a copy of the text, so the route must outlive the object; the handlers
  // pass string literals.
  explicit HandlerLog(const char* route) : route(route), started(steadyClockNow()) {
    QOR_LOG() << "QorApp Web API -> " << route;
  }
  // Has to be called explicitly: a handler left by an exception writes no closing line. The time
  // counts from construction, so it includes any wait for opMutex.
  void done() const { QOR_LOG() << route << " done in [" << elapsedMilliseconds(started) << "] ms"; }

 private:
  const char* route;
  SteadyTimePoint started;
};

// Reads the value's 32 bits as unsigned: 7 gives "7", -1 gives "4294967295".
std::string unsignedText(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

}  // namespace

QorWebServer::QorWebServer(qorapp::cQorApp* app, const std::string& address, uint16_t port) : app(app), webServer(5) {
  webServer.setListenAddress(address, port);
  webServer.setPipelineStartHandler([this](const QorAppPipelineConfig& c) { return handlePipelineStart(c); });
  webServer.setPipelineStopHandler([this](const QorAppPipelineId& id) { return handlePipelineStop(id); });
  webServer.setPipelinesStopHandler([this] { return handlePipelinesStop(); });
  webServer.setPipelinesStatusHandler(
      [this](std::vector<QorAppPipelineStatus>& l) { return handlePipelinesStatus(l); });
  webServer.setPipelineStatusHandler([this](QorAppPipelineStatus& r) { return handlePipelineStatus(r); });
  webServer.setPipelineDeleteHandler([this](const QorAppPipelineId& id) { return handlePipelineDelete(id); });
  webServer.setInfoAppHandler([this](QorAppInfoApp& r) { return handleInfoApp(r); });
  webServer.setInfoApiHandler([this](QorAppInfoApi& r) { return handleInfoApi(r); });
  webServer.setSourceNdiHandler([this](std::vector<QorAppSourceNdi>& l) { return handleSourceNdi(l); });
  webServer.setSourceWindowHandler([this](std::vector<QorAppSourceWindow>& l) { return handleSourceWindow(l); });
  webServer.setSourceDeviceHandler([this](std::vector<QorAppSourceDevice>& l) { return handleSourceDevice(l); });
  webServer.setPipelineMetricsHandler([this](QorAppPipelineMetrics& r) { return handlePipelineMetrics(r); });
}

QorWebServer::~QorWebServer() = default;

// The listers start first, since a source request can arrive as soon as the HTTP server listens.
void QorWebServer::start() {
  deviceLister.start();
  ndiLister.start();
  webServer.start();
}

// stopAll() waits for opMutex, so a pipeline start under way finishes first and its pipeline, if
// it reached the map, is stopped too.
void QorWebServer::stop() {
  stopAll();
  deviceLister.stop();
  ndiLister.stop();
  webServer.stop();
}

Error QorWebServer::handlePipelineStart(const QorAppPipelineConfig& config) {
  HandlerLog log("/pipeline/start");
  Error result;
  const std::string& id = config.pipelineId;
  {
    std::lock_guard operation(opMutex);
    // An id in use is taken over. The old pipeline is stopped and removed before the new one is
    // built, so if the new one then fails, the id names no pipeline at all.
    if (auto old = findPipeline(id)) {
      const SteadyTimePoint replacing = steadyClockNow();
      QOR_LOG() << "Trying to associate a newly created QorPipeline to an already assigned id (id : " << id
                << "). Overwriting ...";
      old->stop();
      old.reset();
      QOR_LOG() << "Old Pipeline [" << id << "]"
                << " deleted in [" << elapsedMilliseconds(replacing) << "] ms";
      std::lock_guard map(mapMutex);
      pipelines.erase(id);
    }
    // Stays null when descriptors are short or the constructor rejects the parameters; result then
    // already holds the 400 and the start below is skipped.
    std::shared_ptr<QorAppPipeline> created;
    const SteadyTimePoint constructing = steadyClockNow();
    if (!descriptorsForAStart()) {
      QOR_LOG() << "Pipeline [" << id << "] not started: fewer than " << kDescriptorsPerStart
                << " descriptors are left to the process";
      result = Error(400, getStatusMessage(status::StartFailed));
    } else {
      try {
        created = std::make_shared<QorAppPipeline>(id, config.pipelineParams);
      } catch (const std::invalid_argument& error) {
        result = Error(400, error.what());
      } catch (const std::out_of_range& error) {
        // A source id beyond the 32-bit range is as much the client's fault
        // as one that is no number.
        result = Error(400, error.what());
      }
    }
    if (created) {
      QOR_LOG() << "Pipeline [" << id << "]"
                << " created in [" << elapsedMilliseconds(constructing) << "] ms";
      // Started before it enters the map, so the status list does not show a pipeline that is
      // still starting, and one that fails never gets an entry.
      const int32_t status = created->start();
      if (status == status::Success) {
        // emplace() would leave an existing entry as it is, but none can be there: the id was
        // erased above and opMutex has been held since.
        std::lock_guard map(mapMutex);
        pipelines.emplace(id, created);
      } else if (status == status::InvalidScreenIndex || status == status::InvalidWindow ||
                 status == status::InvalidAudioDevice) {
        // A screen, window or audio device that was not found answers 404; every other start
        // failure answers 400.
        result = Error(404, getStatusMessage(status));
      } else {
        result = Error(400, getStatusMessage(status));
      }
      // Destroys a failed pipeline while opMutex is still held, before the next operation can
      // begin; after a success the map keeps it alive.
      created.reset();
    }
  }
  log.done();
  return result;
}

// Looks the id up exactly as given, without percent-decoding. The stopped pipeline keeps its
// entry, so its status can still be read until it is deleted or its id is started again.
Error QorWebServer::handlePipelineStop(const QorAppPipelineId& pipelineId) {
  HandlerLog log("/pipeline/stop");
  Error result;
  {
    std::lock_guard operation(opMutex);
    if (auto found = findPipeline(pipelineId.pipelineId)) {
      QOR_LOG() << "Stop pipeline [" << pipelineId.pipelineId << "]";
      found->stop();
    } else {
      result = Error(404, kNotFound);
    }
  }
  log.done();
  return result;
}

Error QorWebServer::handlePipelinesStop() {
  HandlerLog log("/pipelines/stop");
  {
    std::lock_guard operation(opMutex);
    // Every change of the map happens under opMutex, which is held.
    for (auto& entry : pipelines) entry.second->stop();
  }
  log.done();
  return Error();
}

Error QorWebServer::handlePipelinesStatus(std::vector<QorAppPipelineStatus>& list) {
  HandlerLog log("/pipelines/status");
  list.clear();
  {
    std::lock_guard map(mapMutex);
    for (auto& [id, pipeline] : pipelines) {
      QorAppPipelineStatus record;
      record.pipelineId = id;
      // The result is not needed here: an entry without an inner pipeline is still listed, with
      // its id and otherwise default fields.
      fillPipelineStatus(pipeline.get(), record);
      list.push_back(std::move(record));
    }
  }
  log.done();
  return Error();
}

Error QorWebServer::handlePipelineStatus(QorAppPipelineStatus& record) {
  HandlerLog log("/pipeline/status");
  Error result;
  {
    std::lock_guard operation(opMutex);
    auto found = findPipelineNamedByTarget(record.pipelineId);
    // A null pointer from the lookup is handled inside the call, so an unknown id and an entry
    // without an inner pipeline both end as 404.
    if (!fillPipelineStatus(found.get(), record)) {
      QOR_LOG() << "Pipeline [" << record.pipelineId << "] is associated to a null pipeline";
      result = Error(404, kNotFound);
    }
  }
  log.done();
  return result;
}

Error QorWebServer::handlePipelineDelete(const QorAppPipelineId& pipelineId) {
  QOR_LOG() << "QorApp Web API -> DELETE */pipeline/{pipelineId}";
  const SteadyTimePoint started = steadyClockNow();
  Error result;
  // Declared outside the lock's scope so that this reference outlives the erase: the pipeline is
  // not destroyed while the mutexes are held.
  std::shared_ptr<QorAppPipeline> found;
  {
    std::lock_guard operation(opMutex);
    // A copy, because the lookup rewrites it to the map's own key, which erase() needs: "cam%201"
    // becomes "cam 1" when only that id exists.
    std::string id = pipelineId.pipelineId;
    found = findPipelineNamedByTarget(id);
    if (found) {
      found->stop();
      {
        std::lock_guard map(mapMutex);
        pipelines.erase(id);
      }
      QOR_LOG() << "Pipeline [" << id << "] deleted";
    } else {
      result = Error(404, kNotFound);
    }
  }
  QOR_LOG() << "DELETE */pipeline/{pipelineId} done in [" << elapsedMilliseconds(started) << "] ms";
  found.reset();
  return result;
}

Error QorWebServer::handlePipelineMetrics(QorAppPipelineMetrics& record) {
  HandlerLog log("/pipeline/metrics");
  Error result;
  std::lock_guard operation(opMutex);
  if (auto found = findPipelineNamedByTarget(record.pipelineId)) {
    record.statistics = found->metrics;
  } else {
    QOR_LOG() << "Pipeline [" << record.pipelineId << "] is associated to a null pipeline";
    result = Error(404, kNotFound);
  }
  log.done();
  return result;
}

bool QorWebServer::fillPipelineStatus(const QorAppPipeline* appPipeline, QorAppPipelineStatus& record) {
  if (!appPipeline || !appPipeline->pipeline) return false;
  // This reference keeps the inner pipeline alive until all fields are read.
  const std::shared_ptr<cCaptureAndStreamingPipeline> pipeline = appPipeline->pipeline;
  // Read once, so that the number and the message in the record belong to the same error.
  const int32_t code = pipeline->errorCode;
  record.pipelineStatus = pipeline->getStatusText();
  record.pipelineErrorCode = code;
  record.pipelineErrorString = getStatusMessage(code);
  record.pipelineParameters = appPipeline->arguments;
  record.pipelineCreationTimestamp = pipeline->createdAt.get();
  record.pipelineStartTimestamp = pipeline->startedAt.get();
  record.pipelineStopTimestamp = pipeline->stoppedAt.get();
  record.pipelineRunningtime = pipeline->getRunningTimeText();
  record.pipelineAudioEnabled = pipeline->isAudioEnabled();
  record.streamUrl = pipeline->getStreamUrl();
  // The streaming metric reads -1 until its first measurement: a client
  // must not see that as 4294967295 kbps.
  int64_t kbps = 0;
  if (!pipeline->getStreamingBitrate(kbps) || kbps < 0) kbps = 0;
  record.streamOutputBitrateKbps = static_cast<uint32_t>(kbps);
  record.streamStatus = pipeline->getStreamingStatusText();
  return true;
}

Error QorWebServer::handleSourceDevice(std::vector<QorAppSourceDevice>& list) {
  HandlerLog log("/source/device");
  const auto devices = deviceLister.getDevices();
  for (const InputDevice& device : *devices) {
    QorAppSourceDevice entry;
    // A name or an id that is no UTF-8 must not cost the client the whole
    // list: the JSON writer refuses such a text.
    entry.name = validUtf8(device.name);
    entry.type = validUtf8(device.type);
    entry.module = validUtf8(device.module);
    entry.id = validUtf8(escapeJsonString(device.id));
    // From here on a field is set only if the device reports it. So hdr distinguishes "true",
    // "false" and not reported.
    if (device.uid) entry.uid = validUtf8(*device.uid);
    if (device.idx) entry.idx = unsignedText(*device.idx);
    if (device.width) entry.width = unsignedText(*device.width);
    if (device.height) entry.height = unsignedText(*device.height);
    if (device.hdr) entry.hdr = *device.hdr ? "true" : "false";
    list.push_back(std::move(entry));
  }
  log.done();
  return Error();
}

Error QorWebServer::handleSourceNdi(std::vector<QorAppSourceNdi>& list) {
  HandlerLog log("/source/ndi");
  list.clear();
  for (const NdiSource& source : ndiLister.getSources())
    list.push_back({validUtf8(source.name), validUtf8(source.address)});
  log.done();
  return Error();
}

Error QorWebServer::handleSourceWindow(std::vector<QorAppSourceWindow>& list) {
  HandlerLog log("/source/window");
  const auto windows = listAllWindows();
  for (const cQorWindowInfo& window : *windows) {
    // Taken once per window, so width and height come from the same reading.
    const QorWindowSize size = window.getSize();
    // Executable names are bytes as the system keeps them, not always UTF-8.
    list.push_back({std::to_string(static_cast<int64_t>(window.getHandle())), static_cast<uint32_t>(size.width),
                    static_cast<uint32_t>(size.height), validUtf8(window.getExecutableName()),
                    validUtf8(window.getLabel())});
  }
  log.done();
  return Error();
}

// Takes no lock, so it can answer even while a long pipeline start holds opMutex.
Error QorWebServer::handleInfoApp(QorAppInfoApp& record) {
  QOR_LOG() << "QorApp Web API -> /info/app";
  record.name = "Corvant";
  record.version = qorapp::getVersionString();
  return Error();
}

Error QorWebServer::handleInfoApi(QorAppInfoApi& record) {
  QOR_LOG() << "QorApp Web API -> /info/api";
  record.name = "QorApp Web API";
  record.version = "1.0";
  return Error();
}

}  // namespace korr::qor
