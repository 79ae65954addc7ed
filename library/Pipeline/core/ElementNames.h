#pragma once

namespace korr::qor::names {

// The fixed names the fragment writers give their elements. The metrics bind
// to them, the tick reads positions from them and the error classification
// routes by them, so a name changes here or nowhere.
inline constexpr const char* videoCaptureElement = "video-capture-element";
inline constexpr const char* videoCaptureIdentity = "video-capture-identity";
inline constexpr const char* videoCaptureQueueOut = "video-capture-queue-out";
inline constexpr const char* audioCaptureElement = "audio-capture-element";
inline constexpr const char* audioCaptureIdentity = "audio-capture-identity";
inline constexpr const char* audioCaptureQueueOut = "audio-capture-queue-out";
inline constexpr const char* videoRateElement = "video-rate-element";
inline constexpr const char* videoEncodingElement = "video-encoding-element";
inline constexpr const char* videoEncodingIdentityOut = "video-encoding-identity-out";
inline constexpr const char* videoEncodingQueueOut = "video-encoding-queue-out";
inline constexpr const char* audioRateElement = "audio-rate-element";
inline constexpr const char* audioEncodingElement = "audio-encoding-element";
inline constexpr const char* audioEncodingIdentityOut = "audio-encoding-identity-out";
inline constexpr const char* audioEncodingQueueOut = "audio-encoding-queue-out";
inline constexpr const char* streamingOutElement = "streaming-out-element";
inline constexpr const char* muxer = "muxer";

}  // namespace korr::qor::names
