#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QorNdiRuntime.h"

namespace korr::qor {

// One NDI sender as the runtime's finder names it.
struct NdiSource {
  std::string name;     // "MACHINE (SOURCE)"
  std::string address;  // the runtime's URL address
};

// Lists the NDI senders once, through the runtime's finder.
class cSourceNdiLister {
 public:
  cSourceNdiLister();
  virtual ~cSourceNdiLister();
  cSourceNdiLister(const cSourceNdiLister&) = delete;
  cSourceNdiLister& operator=(const cSourceNdiLister&) = delete;

  virtual bool createFinder();
  virtual void destroyFinder();
  virtual bool waitForSources();
  virtual void refreshSources();
  virtual std::vector<NdiSource> getSources();

  std::vector<NdiSource> listOnce();

 protected:
  // The finder work itself, for overrides that add their own locking.
  bool makeFinder();
  void releaseFinder();

  QorNdiFinderInstance finder = nullptr;
  uint32_t timeoutMs = 2500;
  std::vector<NdiSource> sources;
};

// Keeps the list current on a monitoring thread of its own.
class cDynamicSourceNdiLister : public cSourceNdiLister {
 public:
  cDynamicSourceNdiLister();
  ~cDynamicSourceNdiLister() override;

  bool createFinder() override;
  void destroyFinder() override;
  bool waitForSources() override;
  void refreshSources() override;
  std::vector<NdiSource> getSources() override;

  bool start();
  void stop();

 private:
  void runMonitor();

  bool running = false;
  std::mutex finderMutex;
  std::mutex listMutex;
  int64_t periodMs = 100;
  bool stopFlag = false;
  std::mutex stopMutex;
  std::unique_ptr<std::thread> monitorThread;
};

// The senders found within the one-shot lister's wait, as a JSON array of
// {"address", "name"} objects. Bytes of a name or address that are not UTF-8
// are written as the replacement character.
std::string listNdiSourcesJson();
std::string formatNdiSourcesJson(const std::vector<NdiSource>& sources);

// Whether the NDI runtime library loads and tells its version; the version
// text (its last seven characters) goes to version when asked for.
bool probeNdiRuntime(std::string* version = nullptr);
// The same for a library of the given file name.
bool probeNdiRuntimeLibrary(const std::string& library, std::string* version);

}  // namespace korr::qor
