#pragma once
// Relay: the queues and the services of a running orlim-proxy, wired from the
// configuration and stopped in the reverse order.
//
// The constructor creates the radar, control and dump queues; then creates and
// starts, each under a runner of its own, the dump file writer (which makes
// the dump folder), the NATS output when `nats.url` is set (its own task;
// the servers may be down), one broadcast server per `broadcasts` entry with
// its queue, and the control server; then builds the fan-out route that joins
// them, creates the radar client, creates and starts the HTTP status service,
// and last starts the radar client's connect task. It waits for no service to
// be ready. A failure inside a component (a folder that cannot be made, a
// failed listen) ends the process with status 2.
//
// stop() is the orderly shutdown, then the teardown: the runners are stopped
// from the last made to the first (each logs its three lines), then the radar
// client's tasks and every task that the services run beyond their start()
// are ended, and everything is released. The teardown logs nothing: what it
// cuts short (the radar link, a read, a queue wait) is not a failure. Once
// stop() has returned, every thread the relay started has ended and every
// descriptor it opened is closed.

#include <memory>
#include <string>

namespace orlim {

struct Configuration;
class Liveness;

class Relay {
 public:
  explicit Relay(const Configuration& config);
  // stop(), unless it has run.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stops the services in the reverse order of their creation, then ends every
  // remaining task and releases everything. Called once; later calls do nothing.
  void stop();

  // The metrics text of this moment (Prometheus text format 0.0.4). Safe to
  // call from any task until stop() begins.
  std::string metricsText() const;

  // One line for the service manager: the radar link, the clients of each
  // port. Safe to call from any task until stop() begins.
  std::string serviceStatus() const;
  // Puts the relay's tasks under the watch of `liveness`; their marks live
  // until stop() begins.
  void watchTasks(Liveness& liveness) const;

 private:
  // The queues and components, declared in the order they are made, so that
  // releasing them runs the teardown in the reverse order.
  struct Parts;
  static std::string metricsOf(const Parts& parts);

  std::unique_ptr<Parts> parts_;  // null once stop() has run
};

}  // namespace orlim
