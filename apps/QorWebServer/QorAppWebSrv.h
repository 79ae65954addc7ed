#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"
#include "QorAppRecords.h"
#include "WebSrv.h"

// The web API's HTTP server: listens on the first free port of ten, turns
// every accepted connection into a request controller, and keeps one
// handler slot per route. The slots are filled before start() and only
// read afterwards, by several workers at once: a handler must be safe to
// call concurrently.
class QorAppWebSrv : public WebSrv {
 public:
  using PipelineStartHandler = std::function<Error(const QorAppPipelineConfig&)>;
  using PipelineStopHandler = std::function<Error(const QorAppPipelineId&)>;
  using PipelinesStopHandler = std::function<Error()>;
  using PipelinesStatusHandler = std::function<Error(std::vector<QorAppPipelineStatus>&)>;
  using PipelineStatusHandler = std::function<Error(QorAppPipelineStatus&)>;
  using PipelineDeleteHandler = std::function<Error(const QorAppPipelineId&)>;
  using InfoAppHandler = std::function<Error(QorAppInfoApp&)>;
  using InfoApiHandler = std::function<Error(QorAppInfoApi&)>;
  using SourceNdiHandler = std::function<Error(std::vector<QorAppSourceNdi>&)>;
  using SourceWindowHandler = std::function<Error(std::vector<QorAppSourceWindow>&)>;
  using SourceDeviceHandler = std::function<Error(std::vector<QorAppSourceDevice>&)>;
  using StatisticsHandler = std::function<Error(std::vector<std::string>&)>;
  using PipelineMetricsHandler = std::function<Error(QorAppPipelineMetrics&)>;

  explicit QorAppWebSrv(uint8_t workerCount);
  ~QorAppWebSrv() override;

  // 0, or the parser's error number after a line on standard error; the
  // server then listens on 127.0.0.1.
  int32_t setListenAddress(const std::string& address, uint16_t port);

  void setPipelineStartHandler(PipelineStartHandler handler) { pipelineStart = std::move(handler); }
  void setPipelineStopHandler(PipelineStopHandler handler) { pipelineStop = std::move(handler); }
  void setPipelinesStopHandler(PipelinesStopHandler handler) { pipelinesStop = std::move(handler); }
  void setPipelinesStatusHandler(PipelinesStatusHandler handler) { pipelinesStatus = std::move(handler); }
  void setPipelineStatusHandler(PipelineStatusHandler handler) { pipelineStatus = std::move(handler); }
  void setPipelineDeleteHandler(PipelineDeleteHandler handler) { pipelineDelete = std::move(handler); }
  void setInfoAppHandler(InfoAppHandler handler) { infoApp = std::move(handler); }
  // Stored only: the controller answers GET /info/api itself.
  void setInfoApiHandler(InfoApiHandler handler) { infoApi = std::move(handler); }
  void setSourceNdiHandler(SourceNdiHandler handler) { sourceNdi = std::move(handler); }
  void setSourceWindowHandler(SourceWindowHandler handler) { sourceWindow = std::move(handler); }
  void setSourceDeviceHandler(SourceDeviceHandler handler) { sourceDevice = std::move(handler); }
  void setPipelineMetricsHandler(PipelineMetricsHandler handler) { pipelineMetrics = std::move(handler); }

  // The handler's result, or 503 with the slot's message when it is empty.
  Error invokePipelineStart(const QorAppPipelineConfig& config);
  Error invokePipelineStop(const QorAppPipelineId& id);
  Error invokePipelinesStop();
  Error invokePipelinesStatus(std::vector<QorAppPipelineStatus>& list);
  Error invokePipelineStatus(QorAppPipelineStatus& status);
  Error invokePipelineDelete(const QorAppPipelineId& id);
  Error invokeInfoApp(QorAppInfoApp& info);
  Error invokeSourceNdi(std::vector<QorAppSourceNdi>& list);
  Error invokeSourceWindow(std::vector<QorAppSourceWindow>& list);
  Error invokeSourceDevice(std::vector<QorAppSourceDevice>& list);
  // Its slot has no setter: always 503.
  Error invokeStatistics(std::vector<std::string>& list);
  Error invokePipelineMetrics(QorAppPipelineMetrics& metrics);

  // The port that run() listens on, 0 while it listens nowhere.
  uint16_t getListeningPort() const { return listeningPort; }
  // After start(): waits until run() listens (true) or has ended without
  // listening (false: every attempt failed, or a stop came first).
  bool waitUntilListening();

 protected:
  void run() override;
  void doAccept(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket);
  void onAccept(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket,
                const boost::system::error_code& error);

 private:
  // One listening attempt; false when it failed.
  bool listenOn(uint16_t port);
  // Turns an accepted socket into a connection.
  void serve(boost::asio::ip::tcp::socket& socket);

  PipelineStartHandler pipelineStart;
  PipelineStopHandler pipelineStop;
  PipelinesStopHandler pipelinesStop;
  PipelinesStatusHandler pipelinesStatus;
  PipelineStatusHandler pipelineStatus;
  PipelineDeleteHandler pipelineDelete;
  InfoAppHandler infoApp;
  InfoApiHandler infoApi;
  SourceNdiHandler sourceNdi;
  SourceWindowHandler sourceWindow;
  SourceDeviceHandler sourceDevice;
  StatisticsHandler statistics;
  PipelineMetricsHandler pipelineMetrics;

  // Records whether run() came to listen and wakes waitUntilListening().
  void settle(bool listening);

  std::atomic<uint16_t> listeningPort{0};
  enum class Outcome { Pending, Listening, NotListening };
  std::mutex outcomeMutex;
  std::condition_variable outcomeSettled;
  Outcome outcome = Outcome::Pending;
  // Paces new accepts while the process is out of descriptors.
  std::optional<boost::asio::steady_timer> acceptPause;
};
