#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>

#include "qor/GstRef.h"
#include "qortest/TestLaunchPipeline.h"

namespace qortest {

// Registered on first use, once per binary:
// "qortestfpssrc": a videotestsrc with the integer "fps" property a capture
//   device driver reports its rate in.
// "qorteststatssink": a fakesink whose "stats" structure the test writes,
//   standing in for an output whose counters the test cannot produce.
void registerMetricTestElements();

// A new reference to the element of that name (the pipeline's own or a
// child's); empty when there is none.
korr::qor::gst::ElementRef elementOf(GstElement* bin, const char* name);
korr::qor::gst::ElementRef elementOf(TestLaunchPipeline& pipeline, const char* name);

// Counts GLib warnings and criticals (property lookups that fail, mistyped
// reads) for its lifetime.
class GlibWarningCounter {
 public:
  GlibWarningCounter();
  ~GlibWarningCounter();
  int count() const { return seen.load(); }

 private:
  std::atomic<int> seen{0};
  guint handlers[3] = {};
};

}  // namespace qortest
