/*
 * Turns records into compact JSON text and request bodies into records. Each toJsonText overload
 * goes through compactText, where the conversion to ordered_json finds the record's to_json by
 * argument-dependent lookup; a vector becomes an array, with to_json called for each element. The
 * order of assignments in a to_json is therefore the order of keys in the reply. Reading goes
 * through readStrings, which turns the JSON library's exceptions into an Error.
 */
#include "QorAppRecords.h"

#include <array>
#include <exception>
#include <utility>

using ordered_json = nlohmann::ordered_json;

void to_json(ordered_json& json, const QorAppInfoApp& record) {
  json = ordered_json::object();
  json["name"] = record.name;
  json["version"] = record.version;
}

void to_json(ordered_json& json, const QorAppPipelineMetrics& record) {
  json = ordered_json::object();
  json["pipelineId"] = record.pipelineId;
  // Set before the loop so that a record without statistics still carries an empty array. Each
  // line is added as a JSON string, so a line that itself holds JSON text appears escaped.
  json["statistics"] = ordered_json::array();
  for (const auto& line : record.statistics) json["statistics"].push_back(line);
}

// The key order differs from the member order: the error code and string come before the
// parameters, and the stream URL before the bitrate.
void to_json(ordered_json& json, const QorAppPipelineStatus& record) {
  json = ordered_json::object();
  json["pipelineId"] = record.pipelineId;
  json["pipelineStatus"] = record.pipelineStatus;
  json["pipelineErrorCode"] = record.pipelineErrorCode;
  json["pipelineErrorString"] = record.pipelineErrorString;
  json["pipelineParameters"] = record.pipelineParameters;
  json["pipelineCreationTimestamp"] = record.pipelineCreationTimestamp;
  json["pipelineStartTimestamp"] = record.pipelineStartTimestamp;
  json["pipelineStopTimestamp"] = record.pipelineStopTimestamp;
  json["pipelineRunningtime"] = record.pipelineRunningtime;
  json["pipelineAudioEnabled"] = record.pipelineAudioEnabled;
  json["streamUrl"] = record.streamUrl;
  json["streamOutputBitrateKbps"] = record.streamOutputBitrateKbps;
  json["streamStatus"] = record.streamStatus;
}

void to_json(ordered_json& json, const QorAppSourceDevice& record) {
  json = ordered_json::object();
  json["name"] = record.name;
  json["type"] = record.type;
  json["module"] = record.module;
  json["id"] = record.id;
  // The optional keys follow in their own order, which is not the members'.
  const std::array<std::pair<const char*, const std::optional<std::string>*>, 5> optional{{
      {"idx", &record.idx},
      {"width", &record.width},
      {"height", &record.height},
      {"hdr", &record.hdr},
      {"uid", &record.uid},
  }};
  for (const auto& [key, value] : optional) {
    // An unset value leaves its key out instead of writing null, while a set but empty text is
    // written as "".
    if (value->has_value()) json[key] = **value;
  }
}

void to_json(ordered_json& json, const QorAppSourceNdi& record) {
  json = ordered_json::object();
  json["name"] = record.name;
  json["address"] = record.address;
}

void to_json(ordered_json& json, const QorAppSourceWindow& record) {
  json = ordered_json::object();
  json["id"] = record.id;
  json["application"] = record.application;
  json["label"] = record.label;
  json["width"] = record.width;
  json["height"] = record.height;
}

namespace {

template <typename T>
std::string compactText(const T& value) {
  // Keep the equals sign: brace initialization could wrap the value in a one-element array.
  ordered_json json = value;
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
}

// Reads string members of a top-level object into the given texts, all or
// none. The sorted object type does the reading: a body is only looked up
// by key, and the insertion-ordered type needs quadratic time for an object
// with many keys (a 1 MiB body kept a worker busy for seconds).
template <size_t N>
Error readStrings(const std::string& body, const std::array<std::pair<const char*, std::string*>, N>& members) {
  Error result;
  try {
    const auto json = nlohmann::json::parse(body, nullptr, true, false);
    // Texts are gathered here first, so a body with pipelineId but no pipelineParams throws before
    // either output is touched. A value that is not a string, such as {"pipelineId": 7}, throws
    // too.
    std::array<std::string, N> texts;
    for (size_t i = 0; i < N; ++i) texts[i] = json.at(members[i].first).template get<std::string>();
    for (size_t i = 0; i < N; ++i) *members[i].second = std::move(texts[i]);
    result.message = "Sucessfully Parsed!";
  } catch (const std::exception& e) {
    result.code = 400;
    result.message = e.what();
  }
  return result;
}

}  // namespace

std::string toJsonText(const QorAppInfoApp& record) { return compactText(record); }
std::string toJsonText(const QorAppPipelineMetrics& record) { return compactText(record); }
std::string toJsonText(const QorAppPipelineStatus& record) { return compactText(record); }
std::string toJsonText(const std::vector<QorAppPipelineStatus>& records) { return compactText(records); }
std::string toJsonText(const std::vector<QorAppSourceDevice>& records) { return compactText(records); }
std::string toJsonText(const std::vector<QorAppSourceNdi>& records) { return compactText(records); }
std::string toJsonText(const std::vector<QorAppSourceWindow>& records) { return compactText(records); }

Error parsePipelineConfig(const std::string& body, QorAppPipelineConfig& out) {
  // N is spelled out because nested braces give nothing to deduce it from. It must equal the
  // number of pairs: a larger N would leave a null key and pointer for the loops to use.
  return readStrings<2>(body, {{{"pipelineId", &out.pipelineId}, {"pipelineParams", &out.pipelineParams}}});
}

// Only presence and type are checked, so {"pipelineId": ""} yields 200 and an empty id.
Error parsePipelineId(const std::string& body, QorAppPipelineId& out) {
  return readStrings<1>(body, {{{"pipelineId", &out.pipelineId}}});
}
