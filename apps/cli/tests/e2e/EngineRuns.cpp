/*
 * Runs the engine and ffprobe as subprocesses and turns what they print into values the end-to-end
 * tests compare. A streaming test takes its port from startWebEngine, streams through
 * streamOverWebApi until enough pictures have arrived, then judges the ended stream with
 * expectPicturesAndSound. The last two both decode the RTMP server's recording, so that file is
 * the state they share.
 */
#include "EngineRuns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "qortest/Wait.h"

namespace enginetest {

using namespace std::chrono_literals;

std::vector<std::string> videoEntries(const std::string& path, const char* entry) {
  // The exit code is not looked at: a file ffprobe cannot read yet simply gives few or no lines,
  // which lets callers poll a recording that is still growing.
  const qortest::ProcessResult result = qortest::runProcess(
      {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", entry, "-of", "csv=p=0", path},
      {.timeout = 20000ms});
  std::vector<std::string> values;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) values.push_back(line);
  return values;
}

std::vector<int> pictureWidths(const std::string& path) {
  std::vector<int> widths;
  for (const std::string& line : videoEntries(path, "frame=width")) widths.push_back(std::stoi(line));
  return widths;
}

size_t decodedFrames(const std::string& path, const char* stream) {
  const qortest::ProcessResult result =
      qortest::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "frame=media_type",
                           "-of", "csv=p=0", path},
                          {.timeout = 20000ms});
  // One line is printed per decoded frame, so the newlines are the count; no output counts as 0
  // frames.
  return static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
}

qortest::ProcessResult runEngine(const qortest::TempDir& dir, std::vector<std::string> args,
                                 std::map<std::string, std::string> env, std::chrono::milliseconds timeout) {
  args.insert(args.begin(), QOR_CORVANT);
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = timeout;
  options.env = std::move(env);
  return qortest::runProcess(args, options);
}

qortest::RawHttpReply ask(int port, const std::string& method, const std::string& target, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Only a POST announces its body, counted in bytes: {"a":1} gives Content-Length: 7. A body
  // passed with another method would be sent without a length.
  if (method == "POST")
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return qortest::rawHttpExchange(port, text + "\r\n" + body, 20000ms);
}

WebEngine startWebEngine(const qortest::TempDir& dir, const std::map<std::string, std::string>& env) {
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.env = env;
  WebEngine engine;
  engine.process = qortest::BackgroundProcess(
      {QOR_CORVANT, "--web-api-mode", "--web-api-port=" + std::to_string(qortest::freeLoopbackPort())},
      dir.file("out.log"), dir.file("err.log"), options);
  // A fresh plug-in registry is built first, which a loaded machine may
  // take many seconds for.
  if (!engine.process.waitForOutput("listening on port :", 90000ms)) return engine;
  std::smatch listening;
  // The match below points into this string, so it must stay a named variable for as long as the
  // match is read.
  const std::string said = engine.process.readOut();
  if (std::regex_search(said, listening, std::regex("listening on port :([0-9]+)")))
    engine.port = std::stoi(listening[1]);
  return engine;
}

std::string streamOverWebApi(int port, const std::string& id, const std::string& params,
                             const qortest::RtmpServer& server, int width, long pictures) {
  const nlohmann::json start = {{"pipelineId", id}, {"pipelineParams", params}};
  const qortest::RawHttpReply started = ask(port, "POST", "/pipeline/start", start.dump());
  if (started.statusLine != "HTTP/1.1 200 OK") return started.statusLine + "\n" + started.raw;
  const nlohmann::json stop = {{"pipelineId", id}};
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        const std::vector<int> widths = pictureWidths(server.recording());
        // With exceptions off, a reply that is no JSON parses to a discarded value, which is no
        // object and so ends the wait below.
        const nlohmann::json status =
            nlohmann::json::parse(ask(port, "GET", "/pipeline/status/" + id).body, nullptr, false);
        // Three things end the wait: enough pictures of the width, a status that is no object, or
        // a nonzero error code. The caller still has to check the recording, since a failed
        // pipeline ends it too.
        return std::count(widths.begin(), widths.end(), width) >= pictures || !status.is_object() ||
               status.value("pipelineErrorCode", 0) != 0;
      },
      90000ms, 250ms));
  // The wait's expectation is not fatal, so the stop is sent even after a timeout.
  EXPECT_EQ(ask(port, "POST", "/pipeline/stop", stop.dump()).statusLine, "HTTP/1.1 200 OK");
  return "";
}

void expectPicturesAndSound(const qortest::RtmpServer& server, int width, long pictures) {
  // The recording is complete only once the client has left; counting earlier could miss its last
  // pictures.
  EXPECT_TRUE(server.waitUntilAClientLeft()) << server.log();
  const std::vector<int> widths = pictureWidths(server.recording());
  EXPECT_GE(std::count(widths.begin(), widths.end(), width), pictures) << widths.size() << " pictures";
  EXPECT_GT(decodedFrames(server.recording(), "a"), 0u) << "no sound";
}

}  // namespace enginetest
