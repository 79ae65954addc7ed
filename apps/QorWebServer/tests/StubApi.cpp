/*
 * Canned data and a call log that stand behind the web server's handler slots. install() fills the
 * slots with lambdas that first record the call through note(), then answer from the static
 * builders or choose between success and an error by id. Tests can compare a reply with the same
 * builders and read the log through calls().
 */
#include "StubApi.h"

#include "QorVersion.h"

namespace {
const Error notFound(404, "Pipeline not found");
}

QorAppPipelineStatus StubApi::knownStatus(const std::string& id) {
  QorAppPipelineStatus status;
  // Only the id varies; the other fields set here are the same for any argument.
  status.pipelineId = id;
  status.pipelineStatus = "Running";
  status.pipelineParameters = "--video-source-type=test rtmp://127.0.0.1/live/key";
  status.pipelineCreationTimestamp = "2026-01-02T03:04:05+0000";
  status.pipelineStartTimestamp = "2026-01-02T03:04:06+0000";
  status.pipelineStopTimestamp = "";
  status.pipelineRunningtime = "00:00:12.34";
  status.pipelineErrorCode = 0;
  status.pipelineErrorString = "Success";
  status.pipelineAudioEnabled = true;
  status.streamOutputBitrateKbps = 2500;
  status.streamUrl = "rtmp://127.0.0.1/live/key";
  status.streamStatus = "Streaming";
  return status;
}

std::vector<QorAppSourceDevice> StubApi::devices() {
  // The escaped backslash makes the id five characters, ending in a backslash and the digit 0, not
  // a NUL.
  QorAppSourceDevice plain{"Cam", "video", "ks", "dev\\0", {}, {}, {}, {}, {}};
  QorAppSourceDevice full{"Screen", "monitor", "d3d11", "mon0", "uid-1", "0", "1920", "1080", "false"};
  return {plain, full};
}

std::vector<QorAppSourceNdi> StubApi::ndiSources() { return {{"HOST (Camera)", "127.0.0.1:5961"}}; }

std::vector<QorAppSourceWindow> StubApi::windows() {
  return {{"4242", 640, 480, "notes.exe", "Say \"hi\""}, {"-7", 0, 0, "unknown", ""}};
}

void StubApi::note(std::string call) {
  // Handlers run on the server's threads while a test may read the log, so both sides take the
  // mutex.
  std::lock_guard lock(mutex);
  log.push_back(std::move(call));
}

std::vector<std::string> StubApi::calls() const {
  std::lock_guard lock(mutex);
  // The copy is made before the lock is released, so later calls don't change the caller's list.
  return log;
}

// The lambdas capture this, so the stub must outlive any call the server makes to them.
void StubApi::install(QorAppWebSrv& server) {
  server.setPipelineStartHandler([this](const QorAppPipelineConfig& config) {
    // Noted before the id is judged, so refused starts are logged too: id "bad" with parameters
    // "x" gives "start:bad|x".
    note("start:" + config.pipelineId + "|" + config.pipelineParams);
    return config.pipelineId == "bad" ? Error(400, "Invalid pipeline arguments") : Error();
  });
  server.setPipelineStopHandler([this](const QorAppPipelineId& id) {
    note("stop:" + id.pipelineId);
    return id.pipelineId == "known" ? Error() : notFound;
  });
  server.setPipelinesStopHandler([this] {
    note("stop-all:");
    return Error();
  });
  server.setPipelinesStatusHandler([this](std::vector<QorAppPipelineStatus>& list) {
    note("status-all:");
    // "a" appears in this list only; asking for its status alone still gives 404.
    list = {knownStatus("a"), knownStatus("known")};
    return Error();
  });
  server.setPipelineStatusHandler([this](QorAppPipelineStatus& status) {
    note("status:" + status.pipelineId);
    // The record arrives carrying the requested id and is left untouched when that id is not
    // found.
    if (status.pipelineId != "known") return notFound;
    status = knownStatus(status.pipelineId);
    return Error();
  });
  server.setPipelineDeleteHandler([this](const QorAppPipelineId& id) {
    note("delete:" + id.pipelineId);
    return id.pipelineId == "known" ? Error() : notFound;
  });
  server.setInfoAppHandler([this](QorAppInfoApp& info) {
    note("info-app:");
    info = {"Corvant", korr::qor::qorapp::getVersionString()};
    return Error();
  });
  server.setInfoApiHandler([this](QorAppInfoApi& info) {
    note("info-api:");
    info = {"stub", "0"};
    return Error();
  });
  server.setSourceNdiHandler([this](std::vector<QorAppSourceNdi>& list) {
    note("ndi:");
    list = ndiSources();
    return Error();
  });
  server.setSourceWindowHandler([this](std::vector<QorAppSourceWindow>& list) {
    note("window:");
    list = windows();
    return Error();
  });
  server.setSourceDeviceHandler([this](std::vector<QorAppSourceDevice>& list) {
    note("device:");
    list = devices();
    return Error();
  });
  server.setPipelineMetricsHandler([this](QorAppPipelineMetrics& metrics) {
    note("metrics:" + metrics.pipelineId);
    return metrics.pipelineId == "known" ? Error() : notFound;
  });
}
