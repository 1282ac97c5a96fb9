#pragma once
// A real NATS server for tests: nats-server with JetStream on 127.0.0.1, on a
// free port, its store in a temporary folder. It can be stopped and started
// again on the same port and store, and several can form a cluster.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"

namespace orlim::test {

class NatsServer {
 public:
  // Picks the port (and, for a cluster member, the route port); starts nothing.
  explicit NatsServer(std::string name = "n1");
  ~NatsServer();  // stops the server (killing it if it does not end)
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits until it takes clients. `routes`: the route
  // ports of the other members of a cluster (empty: a server on its own).
  void start(const std::vector<int>& routes = {});
  // Ends the server with SIGTERM and waits for it.
  void stop();
  bool running() const { return server_ != nullptr; }

  int port() const { return port_; }
  int routePort() const { return routePort_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return server_ ? server_->output() : std::string(); }

 private:
  std::string name_;
  TempDir dir_;
  int port_ = 0;
  int routePort_ = 0;
  std::unique_ptr<Process> server_;
};

// The nats-server program, or an exception naming what to install.
std::filesystem::path natsServerPath();

}  // namespace orlim::test
