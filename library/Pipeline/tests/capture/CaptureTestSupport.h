#pragma once

// Shared by the capture tests: the stand-in desktop (windows fixture,
// monitors), a process with a name of its own, and parsing helpers.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/GstRef.h"

namespace capturetest {

struct FixtureWindow {
  uint64_t handle;
  uint32_t pid;
  std::string size;   // "WxH" or "-"
  std::string flags;  // "ve", "v", "e" or "-"
  std::string title;
};

// Replaces the window fixture the stand-in window services read.
void writeWindows(const std::vector<FixtureWindow>& windows);
// Points the window services at a file that does not exist.
void removeWindows();

// A running process whose executable has a name no other process has.
class RunningApp {
 public:
  RunningApp();
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  uint32_t pid() const { return processId; }
  // Ends it now (a death test's child leaves by exit, past every destructor).
  void stop();
  const std::string& name() const { return executableName; }

 private:
  std::string folder;
  std::string executableName;
  uint32_t processId = 0;
};

// Owns one parsed launch description.
class Parsed {
 public:
  explicit Parsed(const std::string& description);
  ~Parsed();
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  GstElement* get() const { return pipeline.get(); }
  const std::string& error() const { return errorText; }
  // Factory name of the named element, "" when there is none.
  std::string factoryOf(const char* name) const;
  // A property of the named element (or else of the first element of the
  // factory of that name) as text: strings as they are, enums by
  // their nick, booleans as true/false, numbers in decimal.
  std::string property(const char* name, const char* property) const;
  // Factory names of every element, the bins' children included.
  std::vector<std::string> factories() const;

 private:
  korr::qor::gst::ElementRef pipeline;
  std::string errorText;
};

// The device lister's form of a value: the framework's serialisation with
// every double quote removed.
std::string listerForm(const std::string& value);

}  // namespace capturetest
