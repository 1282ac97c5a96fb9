#pragma once
// Relay: the queues and the services of a running orlim-proxy, wired from the
// configuration and stopped in the reverse order.
//
// The constructor creates the radar, control and dump queues; then creates and
// starts, each under a runner of its own, the dump file writer (which makes
// the dump folder), the NATS output when `nats.url` is set (its own task;
// the servers may be down), one broadcast server per `broadcasts` entry with its queue,
// and the control server; then creates the radar client, creates and starts
// the HTTP status service, and last starts the radar client's connect task. It
// waits for no service to be ready. A failure inside a component (a folder
// that cannot be made, a failed listen) ends the process with status 2.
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
#include <thread>
#include <vector>

#include "frame/queues.h"
#include "relay/holdwatch.h"

namespace orlim {

struct Configuration;
class BackgroundService;
class BroadcastServer;
class ControlServer;
class HttpServer;
class Liveness;
class MetricsServer;
class NatsOutput;
class RadarClient;
class TcpMessageWriter;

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
  void endRemainingTasks();
  std::vector<HoldWatch::Consumer> holdConsumers(const Configuration& config) const;
  static std::string holdMetricsText(const HoldWatch& watch);
  static std::string natsMetricsText(const NatsOutput& nats);

  // Created first, released last: every task reads or fills them.
  std::unique_ptr<MessageChannel> radarClientChannel_;
  std::unique_ptr<MessageChannel> controlServerChannel_;
  std::unique_ptr<MessageChannel> dumpChannel_;
  std::vector<std::unique_ptr<MessageChannel>> broadcastChannels_;  // configuration order

  std::unique_ptr<TcpMessageWriter> writer_;
  std::unique_ptr<NatsOutput> nats_;                      // null without the `nats.url` key
  std::vector<std::unique_ptr<BroadcastServer>> bcasts_;  // configuration order
  std::unique_ptr<ControlServer> controlServer_;
  std::unique_ptr<RadarClient> radarClient_;
  std::unique_ptr<HoldWatch> holdWatch_;  // who holds the radar link back
  std::unique_ptr<HttpServer> httpServer_;
  std::unique_ptr<MetricsServer> metricsServer_;  // null without the `metrics` key

  // The runners in the order they were made: writer, broadcast servers,
  // control server, status service, metrics endpoint (when configured).
  std::vector<std::unique_ptr<BackgroundService>> shutdownList_;
  // The radar client's connect task (connect, read, fan-out; it starts the
  // control writer task); stopped in the teardown.
  std::jthread radarTask_;
  bool stopped_ = false;
};

}  // namespace orlim
