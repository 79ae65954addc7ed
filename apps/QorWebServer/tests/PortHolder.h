#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

// Listening sockets on 127.0.0.1 that keep ports taken for a test.
class PortHolder {
 public:
  PortHolder() = default;
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  ~PortHolder() { release(); }

  // Finds `free` consecutive ports that can all be taken and holds the first
  // `held` of them; answers the first port.
  int holdRange(int free, int held) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 200; ++round) {
      const int first = 20000 + int(random() % 30000);
      bool taken = true;
      for (int i = 0; i < free && taken; ++i) taken = hold(first + i);
      if (taken) {
        // The ports beyond the held ones are given back for the server.
        while (int(fds.size()) > held) {
          close(fds.back());
          fds.pop_back();
        }
        return first;
      }
      release();
    }
    return -1;
  }

  void release() {
    for (int fd : fds) close(fd);
    fds.clear();
  }

 private:
  bool hold(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    fds.push_back(fd);
    return true;
  }

  std::vector<int> fds;
};
