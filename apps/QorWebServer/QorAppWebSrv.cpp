#include "QorAppWebSrv.h"

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>

#include "QorAppRequestController.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

template <typename Slot, typename... Args>
Error invokeSlot(const Slot& slot, const char* unregistered, Args&... args) {
  Error result;
  if (slot) {
    Error answer = slot(args...);
    result.code = answer.code;
    result.message = std::move(answer.message);
  } else {
    result.code = 503;
    result.message = unregistered;
  }
  return result;
}

// Accepts that fail because the process or the system has no descriptor or
// buffer left: the pending connection stays in the backlog, so accepting
// again at once fails again at once.
bool outOfResources(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  const int code = error.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

constexpr auto acceptPauseTime = std::chrono::milliseconds(50);
constexpr int acceptBatch = 16;

}  // namespace

QorAppWebSrv::QorAppWebSrv(uint8_t workerCount) : WebSrv(workerCount) {}

QorAppWebSrv::~QorAppWebSrv() { shutdown(); }

int32_t QorAppWebSrv::setListenAddress(const std::string& address, uint16_t port) {
  boost::system::error_code error;
  const auto parsed = asio::ip::make_address(address, error);
  basePort = port;
  if (!error) {
    listenAddress = parsed;
    return 0;
  }
  listenAddress = asio::ip::address_v4::loopback();
  try {
    std::cerr << "Failed to parse the IP address. Error code = " << error.value() << ". Message: " << error.message()
              << std::endl;
  } catch (...) {
    std::cerr << "Invalid IP address: " << address << std::endl;
    return -1;
  }
  return error.value();
}

Error QorAppWebSrv::invokePipelineStart(const QorAppPipelineConfig& config) {
  return invokeSlot(pipelineStart, "Path '/pipeline/start' has not been registered", config);
}
Error QorAppWebSrv::invokePipelineStop(const QorAppPipelineId& id) {
  return invokeSlot(pipelineStop, "Path '/pipeline/stop' has not been registered", id);
}
Error QorAppWebSrv::invokePipelinesStop() {
  return invokeSlot(pipelinesStop, "Path '/pipelines/stop' has not been registered");
}
Error QorAppWebSrv::invokePipelinesStatus(std::vector<QorAppPipelineStatus>& list) {
  return invokeSlot(pipelinesStatus, "Path '/pipelines/status' has not been registered", list);
}
Error QorAppWebSrv::invokePipelineStatus(QorAppPipelineStatus& status) {
  return invokeSlot(pipelineStatus, "Path '/pipeline/status' has not been registered", status);
}
Error QorAppWebSrv::invokePipelineDelete(const QorAppPipelineId& id) {
  return invokeSlot(pipelineDelete, "Path delete '/pipeline/{pipelineId}' has not been registered", id);
}
Error QorAppWebSrv::invokeInfoApp(QorAppInfoApp& info) {
  return invokeSlot(infoApp, "Path '/info/app' has not been registered", info);
}
Error QorAppWebSrv::invokeSourceNdi(std::vector<QorAppSourceNdi>& list) {
  return invokeSlot(sourceNdi, "Path '/source/ndi' has not been registered", list);
}
Error QorAppWebSrv::invokeSourceWindow(std::vector<QorAppSourceWindow>& list) {
  return invokeSlot(sourceWindow, "Path '/source/window' has not been registered", list);
}
Error QorAppWebSrv::invokeSourceDevice(std::vector<QorAppSourceDevice>& list) {
  return invokeSlot(sourceDevice, "Path '/source/device' has not been registered", list);
}
Error QorAppWebSrv::invokeStatistics(std::vector<std::string>& list) {
  return invokeSlot(statistics, "Path '/statistics' has not been registered", list);
}
Error QorAppWebSrv::invokePipelineMetrics(QorAppPipelineMetrics& metrics) {
  return invokeSlot(pipelineMetrics, "Path '/pipeline/metrics' has not been registered", metrics);
}

void QorAppWebSrv::run() {
  uint32_t tried = 0;
  for (uint32_t attempt = 0; attempt < 10 && !stopped; ++attempt) {
    // Past 65535 the attempts end: a wrapped port would be another port
    // than the one the lines name, and port 0 one the system picks.
    const uint32_t port = uint32_t(basePort) + attempt;
    if (port > 65535) break;
    ++tried;
    if (listenOn(uint16_t(port))) return;
  }
  if (!stopped) {
    // A server that listens nowhere serves nobody: whoever started it has
    // to know, and so has the user.
    std::cerr << "[qorapp-webserver] not listening: no port from " << basePort << " to " << basePort + tried - 1
              << " could be used on " << listenAddress.to_string() << std::endl;
  }
  settle(false);
}

void QorAppWebSrv::settle(bool listening) {
  {
    std::lock_guard lock(outcomeMutex);
    if (outcome != Outcome::Pending) return;
    outcome = listening ? Outcome::Listening : Outcome::NotListening;
  }
  outcomeSettled.notify_all();
}

bool QorAppWebSrv::waitUntilListening() {
  std::unique_lock lock(outcomeMutex);
  outcomeSettled.wait(lock, [&] { return outcome != Outcome::Pending; });
  return outcome == Outcome::Listening;
}

bool QorAppWebSrv::listenOn(uint16_t port) {
  tcp::acceptor acceptor(ioContext);
  tcp::socket socket(ioContext);
  bool listened = false;
  try {
    const tcp::endpoint endpoint(listenAddress, port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    listeningPort = port;
    // Callers wait for this line: it goes out at once.
    std::cout << "[qorapp-webserver] listening on port :" << port << std::endl;
    settle(true);
    doAccept(acceptor, socket);
    ioContext.run();
    listened = true;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) {
      std::cout << "Port " << port << " is already in use. Trying another port." << std::endl;
    } else {
      std::cerr << "Error: " << e.what() << std::endl;
    }
  }
  listeningPort = 0;
  acceptPause.reset();
  boost::system::error_code ignored;
  socket.close(ignored);
  acceptor.close(ignored);
  return listened;
}

void QorAppWebSrv::serve(tcp::socket& socket) {
  try {
    std::make_shared<QorAppRequestController>(std::move(socket), this)->start();
  } catch (const std::exception&) {
    // No memory for one more connection: it is dropped, the server goes on.
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

void QorAppWebSrv::doAccept(tcp::acceptor& acceptor, tcp::socket& socket) {
  acceptor.async_accept(socket, [this, &acceptor, &socket](const boost::system::error_code& error) {
    onAccept(acceptor, socket, error);
  });
}

void QorAppWebSrv::onAccept(tcp::acceptor& acceptor, tcp::socket& socket, const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) return;  // the acceptor is closing
  if (!error) {
    // Connections that are already waiting are taken at once, without a
    // round through the loop for each.
    boost::system::error_code next;
    for (int more = 0; more < acceptBatch && !next; ++more) {
      serve(socket);
      acceptor.accept(socket, next);
    }
    if (!next) serve(socket);
  } else if (outOfResources(error)) {
    // Out of descriptors: accepting again at once would fail at once and
    // spin this thread; a short pause lets descriptors come free first.
    if (!acceptPause) acceptPause.emplace(ioContext);
    acceptPause->expires_after(acceptPauseTime);
    acceptPause->async_wait([this, &acceptor, &socket](const boost::system::error_code& waited) {
      if (!waited) doAccept(acceptor, socket);
    });
    return;
  }
  doAccept(acceptor, socket);
}
