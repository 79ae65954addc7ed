#pragma once

// What the engine's end-to-end tests share: the pictures and sound frames a
// recording decodes to, and the engine's web API in a process of its own.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/StreamServers.h"

namespace enginetest {

// One value a line, as ffprobe shows the entry for the file's video packets
// or pictures; empty lines left out.
std::vector<std::string> videoEntries(const std::string& path, const char* entry);
// The width of every picture ffprobe decodes from a file, in order.
std::vector<int> pictureWidths(const std::string& path);
// The decoded frames of the file's video or audio ("v", "a").
size_t decodedFrames(const std::string& path, const char* stream);

// The engine run to its end with the arguments given, in the folder and
// with the environment given (nothing of the test's own), within the time.
qortest::ProcessResult runEngine(const qortest::TempDir& dir, std::vector<std::string> args,
                                 std::map<std::string, std::string> env, std::chrono::milliseconds timeout);

// A request to the engine's web API, answered.
qortest::RawHttpReply ask(int port, const std::string& method, const std::string& target, const std::string& body = "");

// The engine's web API on a port of its own, in the folder, with the
// environment given; port stays 0 when it did not come up.
struct WebEngine {
  qortest::BackgroundProcess process;
  int port = 0;
};
WebEngine startWebEngine(const qortest::TempDir& dir, const std::map<std::string, std::string>& env);

// Starts the pipeline "id" with the parameters over the web API and lets it
// stream until the server's recording holds that many pictures of the width
// given, or the pipeline has failed; then stops it. The start's status line
// when it was refused, else empty.
std::string streamOverWebApi(int port, const std::string& id, const std::string& params,
                             const qortest::RtmpServer& server, int width, long pictures);

// Once the stream has ended: the server's recording holds that many
// pictures of the width given, and sound.
void expectPicturesAndSound(const qortest::RtmpServer& server, int width, long pictures);

}  // namespace enginetest
