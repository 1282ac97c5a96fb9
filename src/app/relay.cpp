// The wiring of the relay, and its shutdown and teardown.
//
// Everything here runs on the task that owns the relay (the process's main
// task): the creation, every stop and the teardown, one after another. The
// services start in their runners' tasks while the wiring goes on, so the
// radar client may connect before a server listens.

#include "app/relay.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
#include "relay/radarclient.h"
#include "service/liveness.h"
#include "service/service.h"
#include "status/exposition.h"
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

Relay::Relay(const Configuration& config)
    : radarClientChannel_(std::make_unique<MessageChannel>(kQueueCapacity)),
      controlServerChannel_(std::make_unique<MessageChannel>(kQueueCapacity)),
      dumpChannel_(std::make_unique<MessageChannel>(kQueueCapacity)) {
  // Dump file writer: creates the dump folder, or ends the process.
  writer_ = createMessageWriter(config.dump.folder, config.dump.rotateTimeout, *dumpChannel_,
                                systemDumpClock(), config.dump.index);
  // Without any retention key nothing is ever removed.
  const RetentionPolicy retention{config.dump.maxAge, config.dump.maxBytes, config.dump.minFree};
  if (retention.any()) writer_->setRetention(DumpRetention(writer_->folder(), retention));
  shutdownList_.push_back(newBackgroundService(*writer_, logInfo()));

  // The NATS output, offered every frame by the radar client and the control
  // server; without `nats.url` it does not exist and they offer nothing.
  if (!config.nats.url.empty()) {
    NatsOutputSettings nats{
        {config.nats.url, config.nats.credentials, config.nats.tls, "orlim-proxy"},
        config.nats.subject,
        config.nats.stream,
        config.nats.maxAge,
        config.nats.maxBytes};
    std::string error;
    nats_ = NatsOutput::create(nats, error);
    if (!nats_) log::panicf("NATS output: {}", error);
  }

  // One broadcast queue and server per `broadcasts` entry, in configuration order.
  std::vector<MessageChannel*> broadcastChannels;
  for (const BroadcastConfig& entry : config.bcast) {
    const std::string key = fmt::format("broadcasts[{}].host", broadcastChannels.size());
    if (const std::string bad = unlistenableText(entry.host, entry.hostLine, key); !bad.empty()) {
      failProcess(bad);
    }
    MessageChannel& channel =
        *broadcastChannels_.emplace_back(std::make_unique<MessageChannel>(kQueueCapacity));
    BroadcastLimits limits{{std::chrono::milliseconds(entry.sendTimeout), entry.maxBacklog},
                           entry.maxClients,
                           entry.allow};
    BroadcastServer& server = *bcasts_.emplace_back(
        createBroadcastServer(entry.host, channel, entry.filter, std::move(limits)));
    broadcastChannels.push_back(&channel);
    shutdownList_.push_back(newBackgroundService(server, logInfo()));
  }

  const Configuration::ConnectionGroup& link = config.connection;
  if (const std::string bad =
          unlistenableText(link.controlServer, link.controlLine, "connection.control");
      !bad.empty()) {
    failProcessDated(bad);  // stamped with the local time, as the control port's listen failures
  }
  ControlLimits controlLimits{
      {std::chrono::milliseconds(link.controlSendTimeout), link.controlMaxBacklog},
      link.controlAllow,
      std::chrono::milliseconds(link.controlIdleTimeout)};
  controlServer_ =
      createControlServer(link.controlServer, *radarClientChannel_, *controlServerChannel_,
                          *dumpChannel_, std::move(controlLimits), config.dump.index, nats_.get());
  shutdownList_.push_back(newBackgroundService(*controlServer_, logInfo()));

  // Radar client: made here, started after the status service.
  radarClient_ = createRadarClient(config.connection.radarHost, config.connection.connectTimeout,
                                   *radarClientChannel_, *controlServerChannel_, *dumpChannel_,
                                   std::move(broadcastChannels), config.connection.idleTimeout,
                                   nats_.get(), &controlServer_->radarFramesGate());

  holdWatch_ = std::make_unique<HoldWatch>(holdConsumers(config));
  radarClient_->setHoldWatch(holdWatch_.get());

  // HTTP status service: counts the first broadcast server's clients (0 when there is none).
  const ClientCounter* firstBroadcastServer = bcasts_.empty() ? nullptr : bcasts_.front().get();
  httpServer_ = createHttpServer(config.httpHost, config.dump.folder, GitVersion,
                                 firstBroadcastServer, *controlServer_, *radarClient_);
  shutdownList_.push_back(newBackgroundService(*httpServer_, logInfo()));

  if (!config.metricsHost.empty()) {
    metricsServer_ =
        std::make_unique<MetricsServer>(config.metricsHost, [this] { return metricsText(); });
    shutdownList_.push_back(newBackgroundService(*metricsServer_, logInfo()));
  }

  radarTask_ = std::jthread(
      [client = radarClient_.get()](std::stop_token stop) { client->connect(std::move(stop)); });
}

// The consumers that can hold the radar link back, in the order the radar
// client fills their queues.
std::vector<HoldWatch::Consumer> Relay::holdConsumers(const Configuration& config) const {
  std::vector<HoldWatch::Consumer> consumers;
  ControlServer* control = controlServer_.get();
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
  for (const auto& server : bcasts_) {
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

Relay::~Relay() { stop(); }

std::string Relay::metricsText() const {
  MetricsSources sources;
  sources.radar = radarClient_.get();
  for (const auto& server : bcasts_) sources.broadcasts.push_back(server.get());
  sources.control = controlServer_.get();
  sources.dump = writer_.get();
  sources.queues.emplace_back("radar", radarClientChannel_.get());
  sources.queues.emplace_back("control", controlServerChannel_.get());
  sources.queues.emplace_back("dump", dumpChannel_.get());
  for (std::size_t i = 0; i < broadcastChannels_.size(); ++i) {
    sources.queues.emplace_back("broadcast " + bcasts_[i]->host(), broadcastChannels_[i].get());
  }
  std::string text = renderMetrics(sources);
  text += holdMetricsText(*holdWatch_);
  if (nats_) text += natsMetricsText(*nats_);
  return text;
}

// Which consumer holds the radar link back now, and for how long each has.
std::string Relay::holdMetricsText(const HoldWatch& watch) {
  const std::vector<HoldWatch::Sample> samples = watch.samples();
  Exposition e;
  e.family("orlim_radar_held_back", "gauge",
           "1 while the consumer holds the radar link back (has taken no frame for 5 s).");
  for (const auto& s : samples) {
    e.sample("orlim_radar_held_back", {{"by", s.label}}, std::uint64_t{s.held ? 1u : 0u});
  }
  e.family("orlim_radar_held_back_seconds_total", "counter",
           "Seconds the consumer has held the radar link back.");
  for (const auto& s : samples)
    e.sample("orlim_radar_held_back_seconds_total", {{"by", s.label}}, s.seconds);
  return e.text();
}

// The NATS output's counters, after the others; only with the output configured.
std::string Relay::natsMetricsText(const NatsOutput& nats) {
  Exposition e;
  const auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    e.family(name, "counter", help);
    e.sample(name, {}, value);
  };
  counter("orlim_nats_published_frames_total", "Frames handed to the NATS servers.",
          nats.published());
  counter("orlim_nats_acknowledged_frames_total", "Frames the JetStream stream acknowledged.",
          nats.acknowledged());
  counter("orlim_nats_failed_frames_total",
          "Frames the JetStream stream refused or did not acknowledge in time.", nats.failed());
  counter("orlim_nats_dropped_frames_total",
          "Frames dropped for NATS: the servers unreachable, the window or the queue full.",
          nats.dropped());
  return e.text();
}

std::string Relay::serviceStatus() const {
  std::string text = radarClient_->isConnected() ? "Radar link up" : "Radar link down";
  for (std::size_t i = 0; i < bcasts_.size(); ++i) {
    const std::size_t clients = bcasts_[i]->clientCount();
    text += fmt::format("{} {} {} client{}", i == 0 ? "; broadcast" : ",", bcasts_[i]->host(),
                        clients, clients == 1 ? "" : "s");
  }
  text += controlServer_->isConnected() ? "; control client connected" : "; no control client";
  return text;
}

void Relay::watchTasks(Liveness& liveness) const {
  liveness.watch("Radar link task", radarClient_->linkBeat());
  liveness.watch("Radar control writer task", radarClient_->writerBeat());
  for (const auto& server : bcasts_) {
    liveness.watch(fmt::format("Broadcast sender task ({})", server->host()), server->senderBeat());
  }
  liveness.watch("Control forwarding task", controlServer_->forwarderBeat());
  liveness.watch("Control client read task", controlServer_->readerBeat());
  liveness.watch("Dump writer task", writer_->beat());
}

void Relay::stop() {
  if (stopped_) return;
  stopped_ = true;
  stopInReverse(shutdownList_);
  endRemainingTasks();
}

// Until here the radar client has fed every queue, and the servers' own tasks
// have drained theirs, so that no service still running waited on one stopped
// before it.
void Relay::endRemainingTasks() {
  // The radar client first, which fills the queues; its control writer ends with it.
  radarTask_.request_stop();
  if (radarTask_.joinable()) radarTask_.join();
  shutdownList_.clear();  // every start() has returned: the runners' tasks have ended
  // The status service (its folder walk) and the metrics endpoint before the
  // components they report on; then the others in the reverse order of
  // creation: the control server (its forwarding task, a client's read task),
  // the broadcast servers (their sender tasks and hang-up watchers), the dump
  // file writer (its file).
  httpServer_.reset();
  metricsServer_.reset();
  radarClient_.reset();
  holdWatch_.reset();  // it asks the servers below who holds the link
  controlServer_.reset();
  nats_.reset();  // nothing offers it frames any more
  while (!bcasts_.empty()) bcasts_.pop_back();
  writer_.reset();
  broadcastChannels_.clear();
  dumpChannel_.reset();
  controlServerChannel_.reset();
  radarClientChannel_.reset();
}

}  // namespace orlim
