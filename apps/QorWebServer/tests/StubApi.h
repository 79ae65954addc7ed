#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "QorAppWebSrv.h"

// Route handlers with fixed answers, so that the HTTP layer can be driven
// without pipelines: the id "known" names the one pipeline there is, a
// start of the id "bad" is refused, every other id is not found. Each call
// is noted as "<route>:<argument>".
class StubApi {
 public:
  void install(QorAppWebSrv& server);
  std::vector<std::string> calls() const;

  static QorAppPipelineStatus knownStatus(const std::string& id);
  static std::vector<QorAppSourceDevice> devices();
  static std::vector<QorAppSourceNdi> ndiSources();
  static std::vector<QorAppSourceWindow> windows();

 private:
  void note(std::string call);

  mutable std::mutex mutex;
  std::vector<std::string> log;
};
