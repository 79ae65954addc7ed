/*
 * Stores samples per series name in order of arrival and works out the statistics from the stored
 * values on each request. Nothing is locked, so adding and reading from different threads must not
 * overlap.
 */
#include "cSampleStatsCollector.h"

#include <algorithm>

namespace korr::qor::qorapp {

// The start time itself counts: with 5.0, a sample at 4.99 is dropped and one at 5.0 kept.
bool cSampleStatsCollector::addSample(const std::string& name, double value, double time, double sourceTime) {
  if (time < startTime) return false;
  series[name].push_back(Entry{name, value, time, sourceTime});
  return true;
}

// Looks up without creating the series. The pointer is for immediate use, as a later addSample may
// move the entries.
const std::vector<cSampleStatsCollector::Entry>* cSampleStatsCollector::entries(const std::string& name) const {
  const auto found = series.find(name);
  if (found == series.end() || found->second.empty()) return nullptr;
  return &found->second;
}

double cSampleStatsCollector::getMean(const std::string& name) const {
  const auto* list = entries(name);
  if (!list) return -1.0;
  double sum = 0;
  for (const Entry& entry : *list) sum += entry.value;
  return sum / static_cast<double>(list->size());
}

double cSampleStatsCollector::getLast(const std::string& name) const {
  const auto* list = entries(name);
  return list ? list->back().value : -1.0;
}

namespace {

bool lessValue(const cSampleStatsCollector::Entry& a, const cSampleStatsCollector::Entry& b) {
  return a.value < b.value;
}

}  // namespace

double cSampleStatsCollector::getMin(const std::string& name) const {
  const auto* list = entries(name);
  return list ? std::min_element(list->begin(), list->end(), lessValue)->value : -1.0;
}

double cSampleStatsCollector::getMax(const std::string& name) const {
  const auto* list = entries(name);
  return list ? std::max_element(list->begin(), list->end(), lessValue)->value : -1.0;
}

}  // namespace korr::qor::qorapp
