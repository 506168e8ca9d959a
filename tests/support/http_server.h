// A tiny loopback HTTP server for tests: answers every GET with one fixed
// page, on 127.0.0.1 and a port of its own. Stops at destruction.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackPage {
 public:
  explicit LoopbackPage(std::string html);
  ~LoopbackPage();
  LoopbackPage(const LoopbackPage&) = delete;
  LoopbackPage& operator=(const LoopbackPage&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve();
  std::string html_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
