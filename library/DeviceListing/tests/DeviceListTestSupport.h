#pragma once

// The stand-in machine's capture devices for the lister tests: the device
// fixture the stand-in provider reads, and a thread that runs the default
// main context as the web API's main loop does.

#include <glib.h>

#include <string>
#include <thread>
#include <vector>

namespace devicetest {

struct Device {
  std::string classes;
  std::string factory;
  std::string property;
  std::string value;
  std::string fields;  // "-" for none
  std::string name;
};

// Replaces the fixture in one step (a new file renamed over the old), so the
// provider never reads half of it.
void writeDevices(const std::vector<Device>& devices);

// The device id of a device selected by a text property: the framework's
// serialised form of the text without the quotes it wraps it in.
std::string idOf(const std::string& value);

// Runs the default main context on a thread of its own until destroyed.
class DefaultContextThread {
 public:
  DefaultContextThread();
  ~DefaultContextThread();
  DefaultContextThread(const DefaultContextThread&) = delete;
  DefaultContextThread& operator=(const DefaultContextThread&) = delete;

 private:
  GMainLoop* loop;
  std::thread runner;
};

}  // namespace devicetest
