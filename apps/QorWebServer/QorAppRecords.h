#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"

// The values that cross the web API. Replies are written with the
// insertion-ordered JSON object type: the key order is part of each form.

// Body of POST /pipeline/start.
struct QorAppPipelineConfig {
  std::string pipelineId;
  std::string pipelineParams;  // engine arguments in command-line form, without the program name
};

// Body of POST /pipeline/stop; the id of DELETE /pipeline/{id}.
struct QorAppPipelineId {
  std::string pipelineId;
};

// Application and API information share one layout and one form.
struct QorAppInfoApp {
  std::string name;
  std::string version;
};
using QorAppInfoApi = QorAppInfoApp;

struct QorAppPipelineMetrics {
  std::string pipelineId;
  std::vector<std::string> statistics;
};

struct QorAppSourceNdi {
  std::string name;
  std::string address;
};

struct QorAppSourceWindow {
  std::string id;  // the window handle in decimal
  uint32_t width = 0;
  uint32_t height = 0;
  std::string application;
  std::string label;
};

struct QorAppPipelineStatus {
  std::string pipelineId;
  std::string pipelineStatus;
  std::string pipelineParameters;
  std::string pipelineCreationTimestamp;
  std::string pipelineStartTimestamp;
  std::string pipelineStopTimestamp;
  std::string pipelineRunningtime;
  int64_t pipelineErrorCode = 0;
  std::string pipelineErrorString;
  bool pipelineAudioEnabled = false;
  int64_t streamOutputBitrateKbps = 0;
  std::string streamUrl;
  std::string streamStatus;
};

struct QorAppSourceDevice {
  std::string name;
  std::string type;
  std::string module;
  std::string id;
  std::optional<std::string> uid;
  std::optional<std::string> idx;
  std::optional<std::string> width;
  std::optional<std::string> height;
  std::optional<std::string> hdr;
};

void to_json(nlohmann::ordered_json& json, const QorAppInfoApp& record);
void to_json(nlohmann::ordered_json& json, const QorAppPipelineMetrics& record);
void to_json(nlohmann::ordered_json& json, const QorAppPipelineStatus& record);
void to_json(nlohmann::ordered_json& json, const QorAppSourceDevice& record);
void to_json(nlohmann::ordered_json& json, const QorAppSourceNdi& record);
void to_json(nlohmann::ordered_json& json, const QorAppSourceWindow& record);

// Compact reply texts. They throw the JSON library's error when a text of
// the record is not valid UTF-8.
std::string toJsonText(const QorAppInfoApp& record);
std::string toJsonText(const QorAppPipelineMetrics& record);
std::string toJsonText(const QorAppPipelineStatus& record);
std::string toJsonText(const std::vector<QorAppPipelineStatus>& records);
std::string toJsonText(const std::vector<QorAppSourceDevice>& records);
std::string toJsonText(const std::vector<QorAppSourceNdi>& records);
std::string toJsonText(const std::vector<QorAppSourceWindow>& records);

// Request body readers: 200 "Sucessfully Parsed!" and the record filled, or
// 400 with the JSON library's description and the record untouched. They
// never throw.
Error parsePipelineConfig(const std::string& body, QorAppPipelineConfig& out);
Error parsePipelineId(const std::string& body, QorAppPipelineId& out);
