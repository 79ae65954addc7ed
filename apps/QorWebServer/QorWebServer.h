#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Error.h"
#include "QorAppRecords.h"
#include "QorAppWebSrv.h"
#include "QorPipelinesManager.h"
#include "cDynamicDeviceLister.h"
#include "cSourceNdiLister.h"

namespace korr::qor {

namespace qorapp {
class cQorApp;
}

// The engine's web API as one object: the pipelines by id (its base), the
// HTTP server and the two source listers, and one handler per route.
// The HTTP server is declared last so that it is destroyed first: its
// destruction joins the server thread and the workers, so no handler still
// runs when the listers and then the pipelines map are released.
class QorWebServer : public QorPipelinesManager {
 public:
  QorWebServer(qorapp::cQorApp* app, const std::string& address, uint16_t port);
  ~QorWebServer() override;

  void start();
  void stop();

  Error handlePipelineStart(const QorAppPipelineConfig& config);
  Error handlePipelineStop(const QorAppPipelineId& pipelineId);
  Error handlePipelinesStop();
  Error handlePipelinesStatus(std::vector<QorAppPipelineStatus>& list);
  // Status, delete and metrics take their id from a request target, and so
  // also find a pipeline by the id's percent-decoded form; a status or
  // metrics record found that way carries the pipeline's own id.
  Error handlePipelineStatus(QorAppPipelineStatus& record);
  Error handlePipelineDelete(const QorAppPipelineId& pipelineId);
  Error handleInfoApp(QorAppInfoApp& record);
  Error handleInfoApi(QorAppInfoApi& record);
  Error handleSourceNdi(std::vector<QorAppSourceNdi>& list);
  Error handleSourceWindow(std::vector<QorAppSourceWindow>& list);
  Error handleSourceDevice(std::vector<QorAppSourceDevice>& list);
  Error handlePipelineMetrics(QorAppPipelineMetrics& record);

  // False, and the record untouched, for no pipeline.
  bool fillPipelineStatus(const QorAppPipeline* pipeline, QorAppPipelineStatus& record);

  // The port the HTTP server listens on, 0 while it listens nowhere.
  uint16_t getListeningPort() const { return webServer.getListeningPort(); }
  // After start(): true once the HTTP server listens, false when it has
  // given up (it has said why on standard error).
  bool waitUntilListening() { return webServer.waitUntilListening(); }

 private:
  qorapp::cQorApp* app;
  cDynamicDeviceLister deviceLister;
  cDynamicSourceNdiLister ndiLister;
  QorAppWebSrv webServer;
};

}  // namespace korr::qor
