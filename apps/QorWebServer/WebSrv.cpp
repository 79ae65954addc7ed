#include "WebSrv.h"

WebSrv::WebSrv(uint8_t workerCount) : workerPool(workerCount) {}

WebSrv::~WebSrv() { shutdown(); }

void WebSrv::shutdown() {
  // A server that was never stopped would keep its thread in the loop.
  stop();
  if (serverThread && serverThread->joinable()) serverThread->join();
  workerPool.stop();
  workerPool.join();
}

void WebSrv::start() {
  serverThread = std::make_unique<std::thread>([this] { run(); });
}

void WebSrv::stop() {
  stopped = true;
  ioContext.stop();
}
