#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

// Whether an address is this machine's loopback. Asio's own test takes only
// ::1 for IPv6, while an IPv4-mapped address of 127.0.0.0/8 (::ffff:127.0.0.1)
// is the IPv4 loopback reached through an IPv6 socket.
inline bool isLoopbackAddress(const boost::asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (!address.is_v6() || !address.to_v6().is_v4_mapped()) return false;
  return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

// Owner of the server's threads: one I/O loop (run by the server thread,
// which accepts, reads, writes and keeps the connection deadlines) and a
// pool of workers that process the requests.
class WebSrv {
 public:
  explicit WebSrv(uint8_t workerCount);
  WebSrv(const WebSrv&) = delete;
  WebSrv& operator=(const WebSrv&) = delete;
  // Shuts down (see shutdown), then releases the I/O loop with the
  // connections that its pending operations hold.
  virtual ~WebSrv();

  // Starts the server thread, which runs run(). Throws std::system_error
  // when the thread cannot be made.
  void start();
  // Stops the I/O loop so that run() returns; a second call changes nothing.
  void stop();

  // Whether the server is bound to a loopback address (127.0.0.0/8, ::1, or
  // 127.0.0.0/8 mapped into IPv6): then only this machine reaches it, and
  // requests that a web page makes a browser send are told apart from the
  // front end's.
  bool listensOnLoopback() const { return isLoopbackAddress(listenAddress); }

  boost::asio::io_context& getIoContext() { return ioContext; }
  boost::asio::thread_pool& getWorkerPool() { return workerPool; }

  // How long a read request may be processed before its connection is
  // closed; bounds a handler that never returns.
  void setProcessingTimeLimit(std::chrono::steady_clock::duration limit) { processingLimit = limit; }
  std::chrono::steady_clock::duration getProcessingTimeLimit() const { return processingLimit; }

 protected:
  virtual void run() = 0;
  // Stops the loop, joins the server thread, then stops and joins the
  // workers (a request being processed finishes, work not begun is
  // dropped). A subclass calls it first in its destructor, so that no
  // thread is still in run() or in a handler while its members go.
  void shutdown();

  std::atomic<bool> stopped{false};
  std::unique_ptr<std::thread> serverThread;
  boost::asio::ip::address listenAddress{boost::asio::ip::address_v4::any()};
  uint16_t basePort = 0;
  std::chrono::steady_clock::duration processingLimit = std::chrono::seconds(60);
  boost::asio::io_context ioContext{1};
  boost::asio::thread_pool workerPool;
};
