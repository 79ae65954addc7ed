#pragma once

#include <map>
#include <string>
#include <vector>

namespace korr::qor::qorapp {

// Named series of per-second measurements; samples before the start time
// are dropped, so a pipeline's warm-up is not judged.
class cSampleStatsCollector {
 public:
  struct Entry {
    std::string name;
    double value = 0;
    double time = 0;
    double sourceTime = 0;
  };

  virtual ~cSampleStatsCollector() = default;

  void setStartTime(double seconds) { startTime = seconds; }
  bool addSample(const std::string& name, double value, double time, double sourceTime);

  // -1.0 for a series that is missing or holds no entry.
  double getMean(const std::string& name) const;
  double getLast(const std::string& name) const;
  double getMin(const std::string& name) const;
  double getMax(const std::string& name) const;

 private:
  const std::vector<Entry>* entries(const std::string& name) const;

  double startTime = 0;
  std::map<std::string, std::vector<Entry>> series;
};

}  // namespace korr::qor::qorapp
