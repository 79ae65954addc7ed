/*
 * Turns a status code into its message by one lookup in a table private to this file, with one
 * fallback text for codes without a row.
 */
#include "QorStatus.h"

#include <map>

namespace korr::qor {
namespace {

// Built during static initialisation, before main runs, and never changed.
const std::map<int, std::string> statusMessages = {
    {0, "Success"},
    {1, "Failed to start the pipeline"},
    {2, "Failed to parse the pipeline configuration"},
    {3, "Invalid pipeline configuration"},
    {100, "Streaming error"},
    {101, "Invalid streaming URL"},
    {102, "Failed to connect to the streaming server"},
    {103, "Failed to stream data on streaming server"},
    {104, "Invalid snapshot URL"},
    {200, "An error occured during capture"},
    {201, "Invalid screen index was provided"},
    {202, "Invalid window"},
    {205, "Invalid audio device"},
    {210, "Video capture error"},
    {211, "Audio capture error"},
    {300, "Fail to parse application arguments"},
    {400, "Pipeline fatal error"},
    {500, "Video encoding error"},
    {501, "Audio encoding error"},
};

const std::string unknownStatus = "Unknown status";

}  // namespace

// A static initialiser in another file must not call this, since the table may not be built yet.
std::string getStatusMessage(int code) {
  auto it = statusMessages.find(code);
  // Code 203 has no row, so find gives end() and the caller gets its own copy of the fallback.
  return it == statusMessages.end() ? unknownStatus : it->second;
}

}  // namespace korr::qor
