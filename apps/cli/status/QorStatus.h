#pragma once

#include <cstdint>
#include <string>

namespace korr::qor {

// One vocabulary of outcomes: builder results, pipeline error codes, exit codes
// and the web API's error texts all come from this table.
using QorStatus = int32_t;

namespace status {
constexpr QorStatus Success = 0;
constexpr QorStatus StartFailed = 1;
constexpr QorStatus ParseFailed = 2;
constexpr QorStatus InvalidConfiguration = 3;
constexpr QorStatus StreamingError = 100;
constexpr QorStatus InvalidStreamingUrl = 101;
constexpr QorStatus ConnectFailed = 102;
constexpr QorStatus StreamDataFailed = 103;
constexpr QorStatus InvalidSnapshotUrl = 104;
constexpr QorStatus CaptureError = 200;
constexpr QorStatus InvalidScreenIndex = 201;
constexpr QorStatus InvalidWindow = 202;
constexpr QorStatus InvalidAudioDevice = 205;
constexpr QorStatus VideoCaptureError = 210;
constexpr QorStatus AudioCaptureError = 211;
constexpr QorStatus ArgumentsError = 300;
constexpr QorStatus PipelineFatalError = 400;
constexpr QorStatus VideoEncodingError = 500;
constexpr QorStatus AudioEncodingError = 501;
}  // namespace status

// Message of a status code; "Unknown status" for a code without an entry.
// Safe from any thread: the table is immutable.
std::string getStatusMessage(int code);

}  // namespace korr::qor
