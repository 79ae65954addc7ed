/*
 * Lists NDI senders through the runtime's finder, once or continuously, and probes whether the
 * runtime can be loaded. The one-shot path creates a finder, waits, copies the sources and
 * destroys the finder again. The dynamic lister runs the same wait and copy steps on its own
 * thread, with finderMutex guarding the finder and listMutex the copied list. Start and stop
 * bracket that thread, and the finder exists before it starts and until it has been joined.
 */
#include "cSourceNdiLister.h"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "QorNdiLoader.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"

namespace korr::qor {

cSourceNdiLister::cSourceNdiLister() {
  if (!NDIlib_initialize()) QOR_LOG() << "Couldn't Initialize NDI library.";
}

// Each lister's initialise is its own use of the runtime.
cSourceNdiLister::~cSourceNdiLister() {
  // The finder belongs to the runtime, so it has to go before NDIlib_destroy.
  releaseFinder();
  NDIlib_destroy();
}

bool cSourceNdiLister::makeFinder() {
  finder = NDIlib_find_create_v2(nullptr);
  return finder != nullptr;
}

void cSourceNdiLister::releaseFinder() {
  if (finder) NDIlib_find_destroy(finder);
  // Cleared so that a second release, such as the destructor's after destroyFinder, does nothing.
  finder = nullptr;
}

bool cSourceNdiLister::createFinder() {
  if (finder) destroyFinder();
  return makeFinder();
}

void cSourceNdiLister::destroyFinder() { releaseFinder(); }

bool cSourceNdiLister::waitForSources() { return NDIlib_find_wait_for_sources(finder, timeoutMs); }

void cSourceNdiLister::refreshSources() {
  uint32_t count = 0;
  const QorNdiSource* found = NDIlib_find_get_current_sources(finder, &count);
  sources.clear();
  for (uint32_t i = 0; found && i < count; ++i) {
    // The texts are copied because the finder owns the array; the list stays valid after the
    // finder is destroyed. A null name or address becomes an empty text.
    sources.push_back({found[i].name ? found[i].name : "", found[i].urlAddress ? found[i].urlAddress : ""});
  }
}

std::vector<NdiSource> cSourceNdiLister::getSources() { return sources; }

std::vector<NdiSource> cSourceNdiLister::listOnce() {
  createFinder();
  if (waitForSources()) refreshSources();
  std::vector<NdiSource> found = getSources();
  destroyFinder();
  return found;
}

// The wait holds finderMutex, so a short timeout bounds how long destroyFinder or createFinder can
// be kept waiting by it.
cDynamicSourceNdiLister::cDynamicSourceNdiLister() { timeoutMs = 200; }

cDynamicSourceNdiLister::~cDynamicSourceNdiLister() {
  // The thread must end here, while this class's overrides and mutexes still exist; the base
  // destructor would be too late.
  if (running) stop();
}

// The base would reach destroyFinder through the virtual call, which takes
// finderMutex again; the unlocked helpers keep it one acquisition.
bool cDynamicSourceNdiLister::createFinder() {
  std::lock_guard<std::mutex> lock(finderMutex);
  releaseFinder();
  return makeFinder();
}

void cDynamicSourceNdiLister::destroyFinder() {
  std::lock_guard<std::mutex> lock(finderMutex);
  releaseFinder();
}

bool cDynamicSourceNdiLister::waitForSources() {
  std::lock_guard<std::mutex> lock(finderMutex);
  return cSourceNdiLister::waitForSources();
}

void cDynamicSourceNdiLister::refreshSources() {
  // Both locks are needed, as this reads the finder and rewrites the list. getSources takes
  // listMutex alone, so readers are not held up by a wait for sources.
  std::scoped_lock lock(finderMutex, listMutex);
  QOR_LOG() << "Updating NDI source list.";
  cSourceNdiLister::refreshSources();
}

std::vector<NdiSource> cDynamicSourceNdiLister::getSources() {
  std::lock_guard<std::mutex> lock(listMutex);
  return sources;
}

bool cDynamicSourceNdiLister::start() {
  if (running) {
    QOR_LOG() << "Cannot start NDI source monitoring as it is already running.";
    return false;
  }
  QOR_LOG() << "Starting NDI source monitoring.";
  if (!createFinder()) {
    QOR_LOG() << "Fail to start NDI source monitoring";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    // Reset before the thread exists; after an earlier stop the flag is still true and the new
    // loop would exit at once.
    stopFlag = false;
  }
  monitorThread = std::make_unique<std::thread>(&cDynamicSourceNdiLister::runMonitor, this);
  running = true;
  return true;
}

void cDynamicSourceNdiLister::stop() {
  if (!running) return;
  QOR_LOG() << "Stopping NDI source monitoring ...";
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopFlag = true;
  }
  // Joined before the finder is destroyed, because the loop may still be using it. With a 200 ms
  // wait and a 100 ms pause, this can take about 300 ms.
  monitorThread->join();
  monitorThread.reset();
  destroyFinder();
  running = false;
}

void cDynamicSourceNdiLister::runMonitor() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      if (stopFlag) {
        QOR_LOG() << "NDI source monitoring's main loop exited properly.";
        return;
      }
    }
    if (waitForSources()) refreshSources();
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
  }
}

std::string formatNdiSourcesJson(const std::vector<NdiSource>& sources) {
  nlohmann::json list = nlohmann::json::array();
  // A sender's name comes from the network: one that is not UTF-8 must not
  // end the listing, and is written as every other listing writes it.
  for (const NdiSource& source : sources)
    list.push_back({{"address", validUtf8(source.address)}, {"name", validUtf8(source.name)}});
  // Indent 0 puts line breaks between the elements but no leading spaces; an empty list gives [].
  return list.dump(0, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string listNdiSourcesJson() {
  std::vector<NdiSource> found;
  {
    // The inner scope ends the lister's use of the runtime before the text is built.
    cSourceNdiLister lister;
    found = lister.listOnce();
  }
  return formatNdiSourcesJson(found);
}

bool probeNdiRuntimeLibrary(const std::string& library, std::string* version) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    QOR_LOG() << "NDI is unavailable : " << errno;
    return false;
  }
  using VersionEntry = const char* (*)();
  auto entry = reinterpret_cast<VersionEntry>(dlsym(handle, "NDIlib_version"));
  if (!entry) {
    QOR_LOG() << "NDI is available, but couldn't load symbols! " << errno;
    dlclose(handle);
    return false;
  }
  const std::string text = entry() ? entry() : "";
  QOR_LOG() << "NDI is available (" << text << ")";
  dlclose(handle);
  if (version) *version = text.size() >= 7 ? text.substr(text.size() - 7) : std::string();
  return true;
}

bool probeNdiRuntime(std::string* version) {
  return probeNdiRuntimeLibrary(platform::ndiRuntimeLibraryName(), version);
}

}  // namespace korr::qor
