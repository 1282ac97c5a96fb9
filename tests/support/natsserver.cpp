/*
 * Runs nats-server as a child process on ports chosen at construction, so a stop followed by a
 * start keeps the same ports and store folder. The start returns only after the server has logged
 * that it is ready and a client connection has succeeded. Stopping twice is harmless, and the
 * destructor relies on that.
 */
#include "natsserver.h"

#include <signal.h>

#include <stdexcept>

namespace orlim::test {

std::filesystem::path natsServerPath() {
  for (const char* path : {"/usr/bin/nats-server", "/usr/sbin/nats-server"}) {
    if (std::filesystem::exists(path)) return path;
  }
  throw std::runtime_error("nats-server is missing: run scripts/install-deps");
}

NatsServer::NatsServer(std::string name)
    : name_(std::move(name)), port_(freePort()), routePort_(freePort()) {}

NatsServer::~NatsServer() { stop(); }

void NatsServer::start(const std::vector<int>& routes) {
  std::vector<std::string> args{"-n",        name_, "-a",
                                "127.0.0.1", "-p",  std::to_string(port_),
                                "-js",       "-sd", (dir_ / "store").string()};
  if (!routes.empty()) {
    std::string list;
    // Builds one comma-separated list: the routes 4001 and 4002 give two URLs with a single comma
    // between them.
    for (int route : routes) {
      if (!list.empty()) list += ",";
      list += "nats-route://127.0.0.1:" + std::to_string(route);
    }
    args.insert(args.end(), {"--cluster_name", "orlim-test", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(routePort_), "--routes", list});
  }
  server_ = std::make_unique<Process>(natsServerPath(), args, dir_.path());
  const bool ready = eventually([&] {
    // Checked first, because a server that has ended may have left its ready line in the output.
    if (!server_->running()) return false;
    return server_->output().find("Server is ready") != std::string::npos &&
           static_cast<bool>(connectOnce(port_));
  });
  if (!ready) throw std::runtime_error("nats-server did not start: " + server_->output());
}

void NatsServer::stop() {
  if (!server_) return;
  server_->terminate();
  server_.reset();  // reaps it
}

}  // namespace orlim::test
