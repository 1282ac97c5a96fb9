// The wiring of the relay, and its shutdown and teardown.
//
// Everything here runs on the task that owns the relay (the process's main
// task): the creation, every stop and the teardown, one after another. The
// services start in their runners' tasks while the wiring goes on, so the
// radar client may connect before a server listens.
//
// The parts are members of Relay::Parts in the order they are made; the
// teardown is their release, which runs in the reverse order: the radar
// client's connect task ends first (it fills the queues), then the runners
// (whose tasks have ended), the status service and the metrics endpoint
// before the components they report on, the radar client, the control server
// (its forwarding task, a client's read task), the route, the broadcast
// servers (their sender tasks and hang-up watchers), the NATS output, the
// dump file writer (its file), and last the queues.

#include "app/relay.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/durationtext.h"
#include "base/fatal.h"
#include "base/net.h"
#include "base/version.h"
#include "config/configuration.h"
#include "log/log.h"
#include "outputs/natsoutput.h"
#include "recorder/dumpretention.h"
#include "recorder/tcpmessagewriter.h"
#include "relay/broadcastserver.h"
#include "relay/controlserver.h"
#include "relay/fanoutroute.h"
#include "relay/holdwatch.h"
#include "relay/radarclient.h"
#include "service/liveness.h"
#include "service/service.h"
#include "status/httpserver.h"
#include "status/metrics.h"
#include "status/metricsserver.h"

namespace orlim {
namespace {

// The listen failure of an address that does not parse (a port out of range), as the port's
// own listen would report it, followed by where the address is written (or
// that its key is absent); empty
// for any other address. Checked before the port is made, so that the start
// ends on it at the same point and names the key.
std::string unlistenableText(const std::string& host, int line, std::string_view key) {
  const net::Result<net::HostPort> parsed = net::parseHostPort(host, "tcp");
  if (parsed) return {};
  if (line == 0) return fmt::format("listen tcp {}: {} ({} is not set)", host, parsed.error, key);
  return fmt::format("listen tcp {}: {} (line {}, {})", host, parsed.error, line, key);
}

}  // namespace

struct Relay::Parts {
  explicit Parts(const Configuration& config);

  void makeBroadcastServers(const Configuration& config);
  void makeControlServer(const Configuration& config);
  RouteConsumers routeConsumers();
  std::vector<HoldWatch::Consumer> holdConsumers(const Configuration& config) const;

  // Every task reads or fills them.
  MessageChannel radarClientChannel{kQueueCapacity};
  MessageChannel controlServerChannel{kQueueCapacity};
  MessageChannel dumpChannel{kQueueCapacity};
  std::vector<std::unique_ptr<MessageChannel>> broadcastChannels;  // configuration order

  std::unique_ptr<TcpMessageWriter> writer;
  std::unique_ptr<NatsOutput> nats;                      // null without the `nats.url` key
  std::vector<std::unique_ptr<BroadcastServer>> bcasts;  // configuration order
  ActiveRoute route;                                     // where each frame goes
  std::unique_ptr<ControlServer> controlServer;
  std::unique_ptr<HoldWatch> holdWatch;  // who holds the radar link back
  std::unique_ptr<RadarClient> radarClient;
  std::unique_ptr<HttpServer> httpServer;
  std::unique_ptr<MetricsServer> metricsServer;  // null without the `metrics` key

  // The runners in the order they were made: writer, broadcast servers,
  // control server, status service, metrics endpoint (when configured).
  // stop() has stopped them before they are released.
  std::vector<std::unique_ptr<BackgroundService>> shutdownList;
  // The radar client's connect task (connect, read, fan-out; it starts the
  // control writer task): released first.
  std::jthread radarTask;
};

Relay::Parts::Parts(const Configuration& config) {
  // Dump file writer: creates the dump folder, or ends the process.
  writer = createMessageWriter(config.dump.folder, config.dump.rotateTimeout, dumpChannel,
                               systemDumpClock(), config.dump.index);
  // Without any retention key nothing is ever removed.
  const RetentionPolicy retention{config.dump.maxAge, config.dump.maxBytes, config.dump.minFree};
  if (retention.any()) writer->setRetention(DumpRetention(writer->folder(), retention));
  shutdownList.push_back(newBackgroundService(*writer, logInfo()));

  // The NATS output, offered every frame by the route; without `nats.url` it
  // does not exist.
  if (!config.nats.url.empty()) {
    NatsOutputSettings settings{
        {config.nats.url, config.nats.credentials, config.nats.tls, "orlim-proxy"},
        config.nats.subject,
        config.nats.stream,
        config.nats.maxAge,
        config.nats.maxBytes};
    std::string error;
    nats = NatsOutput::create(settings, error);
    if (!nats) log::panicf("NATS output: {}", error);
  }

  makeBroadcastServers(config);
  makeControlServer(config);
  holdWatch = std::make_unique<HoldWatch>(holdConsumers(config));
  // The control port takes frames only once the route reaches it.
  route.replace(routeConsumers());
  shutdownList.push_back(newBackgroundService(*controlServer, logInfo()));

  // Radar client: made here, started after the status service.
  const Configuration::ConnectionGroup& link = config.connection;
  radarClient = createRadarClient({link.radarHost, std::chrono::milliseconds(link.connectTimeout),
                                   std::chrono::milliseconds(link.idleTimeout)},
                                  route, controlServerChannel);

  // HTTP status service: counts the first broadcast server's clients (0 when there is none).
  const ClientCounter* firstBroadcastServer = bcasts.empty() ? nullptr : bcasts.front().get();
  httpServer = createHttpServer(config.httpHost, config.dump.folder, GitVersion,
                                firstBroadcastServer, *controlServer, *radarClient);
  shutdownList.push_back(newBackgroundService(*httpServer, logInfo()));

  if (!config.metricsHost.empty()) {
    metricsServer = std::make_unique<MetricsServer>(config.metricsHost,
                                                    [this] { return Relay::metricsOf(*this); });
    shutdownList.push_back(newBackgroundService(*metricsServer, logInfo()));
  }

  radarTask = std::jthread(
      [client = radarClient.get()](std::stop_token stop) { client->connect(std::move(stop)); });
}

// One broadcast queue and server per `broadcasts` entry, in configuration order.
void Relay::Parts::makeBroadcastServers(const Configuration& config) {
  for (const BroadcastConfig& entry : config.bcast) {
    const std::string key = fmt::format("broadcasts[{}].host", bcasts.size());
    if (const std::string bad = unlistenableText(entry.host, entry.hostLine, key); !bad.empty()) {
      failProcess(bad);
    }
    MessageChannel& channel =
        *broadcastChannels.emplace_back(std::make_unique<MessageChannel>(kQueueCapacity));
    BroadcastSettings settings{.host = entry.host, .allowedTags = entry.filter};
    settings.limits.send = {std::chrono::milliseconds(entry.sendTimeout), entry.maxBacklog};
    settings.limits.maxClients = entry.maxClients;
    settings.limits.allow = entry.allow;
    BroadcastServer& server =
        *bcasts.emplace_back(createBroadcastServer(std::move(settings), channel));
    shutdownList.push_back(newBackgroundService(server, logInfo()));
  }
}

// Made, not started: it starts once the route reaches it.
void Relay::Parts::makeControlServer(const Configuration& config) {
  const Configuration::ConnectionGroup& link = config.connection;
  if (const std::string bad =
          unlistenableText(link.controlServer, link.controlLine, "connection.control");
      !bad.empty()) {
    failProcessDated(bad);  // stamped with the local time, as the control port's listen failures
  }
  ControlSettings settings{
      link.controlServer,
      {{std::chrono::milliseconds(link.controlSendTimeout), link.controlMaxBacklog},
       link.controlAllow,
       std::chrono::milliseconds(link.controlIdleTimeout)},
      config.dump.index};
  controlServer = createControlServer(std::move(settings), radarClientChannel, route);
}

// Radar frames to the control port (while a client is there), the recorder,
// the broadcast ports in configuration order, then the NATS output; control
// frames to the radar, the recorder, then the NATS output.
RouteConsumers Relay::Parts::routeConsumers() {
  RouteConsumers consumers;
  consumers.controlPort = &radarClientChannel;
  consumers.controlGate = &controlServer->radarFramesGate();
  consumers.dump = &dumpChannel;
  for (const auto& channel : broadcastChannels) consumers.broadcasts.push_back(channel.get());
  consumers.radar = &controlServerChannel;
  consumers.tap = nats.get();
  consumers.holdWatch = holdWatch.get();
  return consumers;
}

// The consumers that can hold the radar link back, in the order the radar
// client fills their queues.
std::vector<HoldWatch::Consumer> Relay::Parts::holdConsumers(const Configuration& config) const {
  std::vector<HoldWatch::Consumer> consumers;
  ControlServer* control = controlServer.get();
  consumers.push_back({"control",
                       [control] {
                         return fmt::format(
                             "The control client {} has held the radar link back for {}: it "
                             "takes no frames (connection.controlSendTimeout would drop it)",
                             control->clientAddress(), durationText(HoldWatch::kThreshold));
                       },
                       "control client"});
  consumers.push_back({"recorder",
                       [folder = config.dump.folder] {
                         return fmt::format(
                             "The recorder has held the radar link back for {}: the dump "
                             "folder {} takes no writes",
                             durationText(HoldWatch::kThreshold), folder);
                       },
                       "recorder"});
  for (const auto& server : bcasts) {
    BroadcastServer* port = server.get();
    consumers.push_back({"broadcast " + port->host(),
                         [port] {
                           const std::string client = port->clientBeingWritten();
                           return fmt::format(
                               "Broadcast port {} has held the radar link back for {}: {} takes "
                               "no frames (broadcasts[].sendTimeout would drop it)",
                               port->host(), durationText(HoldWatch::kThreshold),
                               client.empty() ? "its slowest client" : "its client " + client);
                         },
                         "broadcast port " + port->host()});
  }
  return consumers;
}

Relay::Relay(const Configuration& config) : parts_(std::make_unique<Parts>(config)) {}

Relay::~Relay() { stop(); }

std::string Relay::metricsText() const { return metricsOf(*parts_); }

std::string Relay::metricsOf(const Parts& parts) {
  MetricsSources sources;
  sources.radar = parts.radarClient.get();
  for (const auto& server : parts.bcasts) sources.broadcasts.push_back(server.get());
  sources.control = parts.controlServer.get();
  sources.dump = parts.writer.get();
  sources.queues.emplace_back("radar", &parts.radarClientChannel);
  sources.queues.emplace_back("control", &parts.controlServerChannel);
  sources.queues.emplace_back("dump", &parts.dumpChannel);
  for (std::size_t i = 0; i < parts.broadcastChannels.size(); ++i) {
    sources.queues.emplace_back("broadcast " + parts.bcasts[i]->host(),
                                parts.broadcastChannels[i].get());
  }
  sources.holdWatch = parts.holdWatch.get();
  if (const NatsOutput* nats = parts.nats.get()) {
    sources.nats = [nats] {
      return MetricsSnapshot::Nats{nats->published(), nats->acknowledged(), nats->failed(),
                                   nats->dropped()};
    };
  }
  return renderMetrics(sources);
}

std::string Relay::serviceStatus() const {
  const Parts& p = *parts_;
  std::string text = p.radarClient->isConnected() ? "Radar link up" : "Radar link down";
  for (std::size_t i = 0; i < p.bcasts.size(); ++i) {
    const std::size_t clients = p.bcasts[i]->clientCount();
    text += fmt::format("{} {} {} client{}", i == 0 ? "; broadcast" : ",", p.bcasts[i]->host(),
                        clients, clients == 1 ? "" : "s");
  }
  text += p.controlServer->isConnected() ? "; control client connected" : "; no control client";
  return text;
}

void Relay::watchTasks(Liveness& liveness) const {
  const Parts& p = *parts_;
  liveness.watch("Radar link task", p.radarClient->linkBeat());
  liveness.watch("Radar control writer task", p.radarClient->writerBeat());
  for (const auto& server : p.bcasts) {
    liveness.watch(fmt::format("Broadcast sender task ({})", server->host()), server->senderBeat());
  }
  liveness.watch("Control forwarding task", p.controlServer->forwarderBeat());
  liveness.watch("Control client read task", p.controlServer->readerBeat());
  liveness.watch("Dump writer task", p.writer->beat());
}

// Until the runners have stopped the radar client has fed every queue, and
// the servers' own tasks have drained theirs, so that no service still
// running waited on one stopped before it. The release of the parts is the
// teardown.
void Relay::stop() {
  if (!parts_) return;
  stopInReverse(parts_->shutdownList);
  parts_.reset();
}

}  // namespace orlim
