#include "qortest/StreamServers.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "qortest/Wait.h"

#ifndef QOR_TEST_RTSP_SERVER
#error "QOR_TEST_RTSP_SERVER must name the RTSP test server"
#endif

namespace qortest {
namespace {

using namespace std::chrono_literals;

// What a server takes to come up on an idle machine is a fraction of a
// second; a loaded one (or one of two cores) may take seconds.
constexpr std::chrono::milliseconds kStartCeiling = 30000ms;

// Servers bind a moment after they start; a port is taken as ready once a
// connection (TCP) or the process's own ready line (UDP) is seen.
bool waitForTcp(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto result = runProcess({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, {.timeout = 2000ms});
    if (result.exitCode == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Whether the process holds a UDP socket bound to the loopback port (the
// kernel's table lists the local address as hex "0100007F:PORT" and the
// socket's inode, which one of the process's descriptors links to): the
// port was only free for a moment, and a server beside may have taken it.
bool udpBoundBy(pid_t pid, int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  std::string inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    if (field.size() > 9 && field[1] == local) inode = field[9];
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() == socket) return true;
  }
  return false;
}

}  // namespace

RtmpServer::RtmpServer() {
  listenPort = freeLoopbackPort();
  std::ostringstream conf;
  conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
       << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << dir.file("nginx.pid") << ";\n"
       << "error_log " << dir.file("err.log") << " info;\n"
       << "events { worker_connections 64; }\n"
       << "rtmp { server { listen 127.0.0.1:" << listenPort << "; chunk_size 4096;\n"
       << "  application live { live on; record all; record_path " << dir.path() << "; record_unique off; } } }\n";
  dir.write("nginx.conf", conf.str());
  process = BackgroundProcess({"nginx", "-p", dir.path(), "-c", dir.file("nginx.conf"), "-e", dir.file("err.log")},
                              dir.file("out.log"), dir.file("nginx.log"));
  started = waitForTcp(listenPort, kStartCeiling);
}

std::string RtmpServer::url(const std::string& key) const {
  return "rtmp://127.0.0.1:" + std::to_string(listenPort) + "/live/" + key;
}

std::string RtmpServer::recording(const std::string& key) const { return dir.file(key + ".flv"); }

bool RtmpServer::waitUntilAClientLeft(std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return readFile(dir.file("err.log")).find(" disconnect, client: ") != std::string::npos; },
                   timeout, 20ms);
}

SrtListener::SrtListener() {
  listenPort = freeLoopbackPort(true);
  process = BackgroundProcess({"srt-live-transmit", "-a:no", "-v",
                               "srt://127.0.0.1:" + std::to_string(listenPort) + "?mode=listener", "file://con"},
                              received(), dir.file("err.log"));
  // It says nothing until a caller comes: ready once its socket is bound.
  waitUntil([&] { return udpBoundBy(process.pid(), listenPort) || !process.running(); }, kStartCeiling, 10ms);
  started = process.running() && udpBoundBy(process.pid(), listenPort);
}

std::string SrtListener::url() const { return "srt://127.0.0.1:" + std::to_string(listenPort); }

RtspRecordServer::RtspRecordServer() {
  listenPort = freeLoopbackPort();
  process = BackgroundProcess({QOR_TEST_RTSP_SERVER, std::to_string(listenPort), "/record", received()},
                              dir.file("out.log"), dir.file("err.log"));
  started = process.waitForOutput("ready", kStartCeiling) && waitForTcp(listenPort, kStartCeiling);
}

std::string RtspRecordServer::url(Audio audio) const {
  const char* mount = audio == Audio::Aac ? "/record-aac" : audio == Audio::Opus ? "/record-opus" : "/record";
  return "rtsp://127.0.0.1:" + std::to_string(listenPort) + mount;
}

std::vector<std::string> probeStreams(const std::string& pathOrUrl, std::chrono::milliseconds timeout) {
  auto result =
      runProcess({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "json", pathOrUrl},
                 {.timeout = timeout});
  std::vector<std::string> streams;
  auto document = nlohmann::json::parse(result.out, nullptr, false);
  if (document.is_discarded() || !document.contains("streams")) return streams;
  for (auto& stream : document["streams"])
    streams.push_back(stream.value("codec_type", "") + ":" + stream.value("codec_name", ""));
  return streams;
}

}  // namespace qortest
