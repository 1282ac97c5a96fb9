// The relay's metrics: a snapshot of every component's counters, and its text.
//
// Names follow the format's conventions: the `orlim_` namespace, the unit in
// the name (`_bytes`, `_seconds`), `_total` for counters, `_info` for a
// metric that carries a text in a label. A family without samples (no
// broadcast port, no frame of any type yet) is left out whole.

#include "status/metrics.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "recorder/tcpmessagewriter.h"
#include "relay/radarclient.h"
#include "status/exposition.h"

namespace orlim {
namespace {

// Wall-clock time in fractional seconds, the scale on which formatRadar compares it with the time
// of the last radar frame. The clock can be set back while the relay runs, so a difference of two
// such times may come out negative.
double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Copies the link's counters one by one with no lock taken here, so the values may stem from
// slightly different moments: a frame that arrives during the copy can show in one figure and not
// yet in another.
MetricsSnapshot::Radar radarSnapshot(const RadarClient& client) {
  MetricsSnapshot::Radar radar;
  const RadarCounts& counts = client.counts();
  // The counters first, then the state: a link counted as established is up
  // or counted as lost by the time the state is read.
  radar.attempts = counts.link.attempts.get();
  radar.established = counts.link.established.get();
  radar.losses = counts.link.losses.get();
  // The index is the message type code itself, 0 to 255. Types never seen are copied as zeros, and
  // formatRadar filters them out.
  for (std::size_t type = 0; type < 256; ++type) {
    radar.frames[type] = counts.received.frames[type].get();
    radar.bytes[type] = counts.received.bytes[type].get();
  }
  radar.framesWritten = counts.written.frames.get();
  radar.bytesWritten = counts.written.bytes.get();
  // Zero nanoseconds means that no frame has come yet: lastFrameSeconds then stays empty and
  // formatRadar leaves out both families built on it. Otherwise the count becomes seconds,
  // 1500000000 giving 1.5.
  if (const std::uint64_t nanos = counts.link.lastFrameNanos.get()) {
    radar.lastFrameSeconds = static_cast<double>(nanos) / 1e9;
  }
  radar.lastError = client.lastError();
  radar.up = client.isConnected();
  return radar;
}

MetricsSnapshot::Dump dumpSnapshot(const TcpMessageWriter& writer) {
  const DumpCounts& counts = writer.counts();
  // The values meet the fields of Dump by position, so this order must follow the order in which
  // the struct declares them. All five are plain counts, and a swapped pair could compile and be
  // reported under the wrong name.
  return {counts.frames.get(), counts.bytes.get(), counts.writeErrors.get(),
          counts.filesBegun.get(), counts.fileSize.get()};
}

using Label = Exposition::Label;

// `now` is the snapshot's own time and not a fresh clock reading, so one snapshot always gives the
// same text.
void formatRadar(Exposition& out, const MetricsSnapshot::Radar& radar, double now) {
  out.family("orlim_radar_up", "gauge", "Whether the link to the radar is up (1) or not (0).");
  out.sample("orlim_radar_up", {}, std::uint64_t{radar.up ? 1u : 0u});
  out.family("orlim_radar_link_attempts_total", "counter", "Connection attempts to the radar.");
  out.sample("orlim_radar_link_attempts_total", {}, radar.attempts);
  out.family("orlim_radar_links_established_total", "counter",
             "Links to the radar that were established.");
  out.sample("orlim_radar_links_established_total", {}, radar.established);
  out.family("orlim_radar_link_losses_total", "counter",
             "Established links to the radar that were lost.");
  out.sample("orlim_radar_link_losses_total", {}, radar.losses);

  // The search has to come before the family lines are written: once out.family has been called,
  // its header would stand there without a sample.
  bool anyFrame = false;
  for (std::uint64_t n : radar.frames) anyFrame = anyFrame || n > 0;
  if (anyFrame) {
    // One pass per family, because the samples of a family belong together below its header. With
    // types 3 and 7 seen, the two frame samples come first, then the second header and the two
    // byte samples.
    for (const bool frames : {true, false}) {
      const std::string_view name = frames ? "orlim_radar_frames_total" : "orlim_radar_bytes_total";
      out.family(name, "counter",
                 frames ? "Frames received from the radar, by message type code."
                        : "Bytes of the frames received from the radar, by message type code.");
      for (std::size_t type = 0; type < 256; ++type) {
        // The frame count decides for both passes, so the two families list the same type codes
        // and can be divided to get a mean frame size per type.
        if (radar.frames[type] == 0) continue;
        const std::string code = std::to_string(type);
        out.sample(name, {{"type", code}}, frames ? radar.frames[type] : radar.bytes[type]);
      }
    }
  }
  out.family("orlim_radar_written_frames_total", "counter", "Frames written to the radar.");
  out.sample("orlim_radar_written_frames_total", {}, radar.framesWritten);
  out.family("orlim_radar_written_bytes_total", "counter", "Bytes written to the radar.");
  out.sample("orlim_radar_written_bytes_total", {}, radar.bytesWritten);
  if (radar.lastFrameSeconds) {
    out.family("orlim_radar_last_frame_timestamp_seconds", "gauge",
               "When the last frame came from the radar, in seconds since the epoch.");
    out.sample("orlim_radar_last_frame_timestamp_seconds", {}, *radar.lastFrameSeconds);
    out.family("orlim_radar_last_frame_age_seconds", "gauge",
               "Seconds since the last frame came from the radar.");
    // The snapshot takes its time before it reads the radar's counters, so a frame may come in
    // between: with now at 100.0 and the frame at 100.2 the difference is -0.2, and the age is
    // given as 0. A clock set back has the same effect.
    out.sample("orlim_radar_last_frame_age_seconds", {},
               std::max(0.0, now - *radar.lastFrameSeconds));
  }
  if (!radar.lastError.empty()) {
    out.family("orlim_radar_last_connection_error_info", "gauge",
               "The error of the last failed connection attempt to the radar.");
    // The message travels in the label and the value is a constant 1. A new error text therefore
    // makes a new series instead of changing the value of the old one.
    out.sample("orlim_radar_last_connection_error_info", {{"error", radar.lastError}},
               std::uint64_t{1});
  }
}

void formatBroadcasts(Exposition& out, const std::vector<MetricsSnapshot::Broadcast>& ports) {
  if (ports.empty()) return;
  // Writes one family: its header, then a sample for each port, with `value` picking the figure
  // out of that port's stats. It sets only the port label, so the families that also carry a
  // reason are written out by hand below.
  auto each = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    out.family(name, type, help);
    for (const auto& port : ports) out.sample(name, {{"port", port.port}}, value(port.stats));
  };
  each("orlim_broadcast_clients", "gauge", "Clients registered on the broadcast port.",
       [](const BroadcastStats& s) { return s.clients; });
  each("orlim_broadcast_clients_accepted_total", "counter",
       "Clients accepted on the broadcast port.",
       [](const BroadcastStats& s) { return s.accepted; });
  out.family("orlim_broadcast_clients_refused_total", "counter",
             "Clients refused at accept on the broadcast port, by reason.");
  // Each port gives one sample per reason, zeros included, so two ports make four samples here and
  // six in the dropped family. Unlike the radar's type codes, the reasons are a fixed set, and
  // their series exist before the first event.
  for (const auto& port : ports) {
    out.sample("orlim_broadcast_clients_refused_total",
               {{"port", port.port}, {"reason", "not_allowed"}}, port.stats.refusedNotAllowed);
    out.sample("orlim_broadcast_clients_refused_total",
               {{"port", port.port}, {"reason", "max_clients"}}, port.stats.refusedMaxClients);
  }
  out.family("orlim_broadcast_clients_dropped_total", "counter",
             "Registered clients that the broadcast port let go, by reason.");
  for (const auto& port : ports) {
    out.sample("orlim_broadcast_clients_dropped_total",
               {{"port", port.port}, {"reason", "slow_timeout"}}, port.stats.droppedSlowTimeout);
    out.sample("orlim_broadcast_clients_dropped_total",
               {{"port", port.port}, {"reason", "slow_backlog"}}, port.stats.droppedSlowBacklog);
    out.sample("orlim_broadcast_clients_dropped_total",
               {{"port", port.port}, {"reason", "disconnected"}}, port.stats.droppedDisconnected);
  }
  each("orlim_broadcast_sent_frames_total", "counter",
       "Frames sent on the broadcast port, once per client they went to.",
       [](const BroadcastStats& s) { return s.framesSent; });
  each("orlim_broadcast_sent_bytes_total", "counter",
       "Bytes sent on the broadcast port, once per client they went to.",
       [](const BroadcastStats& s) { return s.bytesSent; });
}

void formatControl(Exposition& out, const ControlStats& control) {
  out.family("orlim_control_connected", "gauge",
             "Whether a control client is connected (1) or not (0).");
  out.sample("orlim_control_connected", {}, std::uint64_t{control.connected ? 1u : 0u});
  // The rows need no type column, as in formatDump, because these four are all counters; the one
  // gauge is written above.
  const struct {
    std::string_view name;
    std::string_view help;
    std::uint64_t value;
  } rows[] = {
      {"orlim_control_received_frames_total", "Frames received from the control client.",
       control.framesReceived},
      {"orlim_control_received_bytes_total", "Bytes received from the control client.",
       control.bytesReceived},
      {"orlim_control_sent_frames_total", "Frames sent to the control client.", control.framesSent},
      {"orlim_control_sent_bytes_total", "Bytes sent to the control client.", control.bytesSent},
  };
  for (const auto& row : rows) {
    out.family(row.name, "counter", row.help);
    out.sample(row.name, {}, row.value);
  }
}

void formatDump(Exposition& out, const MetricsSnapshot::Dump& dump) {
  // The type stands in each row because the last one differs: the size of the current file can
  // fall when another file is begun, so it is a gauge among counters.
  const struct {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    std::uint64_t value;
  } rows[] = {
      {"orlim_dump_written_frames_total", "counter", "Frames written whole to dump files.",
       dump.frames},
      {"orlim_dump_written_bytes_total", "counter", "Bytes of the frames written to dump files.",
       dump.bytes},
      {"orlim_dump_write_errors_total", "counter", "Failed writes to dump files.",
       dump.writeErrors},
      {"orlim_dump_files_begun_total", "counter", "Dump files opened for writing.",
       dump.filesBegun},
      {"orlim_dump_file_size_bytes", "gauge", "Size of the current dump file.", dump.fileSize},
  };
  for (const auto& row : rows) {
    out.family(row.name, row.type, row.help);
    out.sample(row.name, {}, row.value);
  }
}

void formatQueues(Exposition& out, const std::vector<MetricsSnapshot::Queue>& queues) {
  if (queues.empty()) return;
  out.family("orlim_queue_frames", "gauge", "Frames waiting in the queue.");
  for (const auto& q : queues) out.sample("orlim_queue_frames", {{"queue", q.name}}, q.depth);
  out.family("orlim_queue_capacity_frames", "gauge", "Frames the queue holds at most.");
  // A second loop keeps the samples of each family together. Both families use the same queue
  // label, so the depth of a queue can be set against its capacity.
  for (const auto& q : queues) {
    out.sample("orlim_queue_capacity_frames", {{"queue", q.name}}, q.capacity);
  }
}

// These names lack the `orlim_` prefix on purpose of convention: they are the usual process
// metrics that common client libraries export, so existing dashboards recognise them.
void formatProcess(Exposition& out, const ProcessStats& process) {
  out.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, process.cpuSeconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, process.residentBytes);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, process.openFds);
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out.sample("process_max_fds", {}, process.maxFds);
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, process.startTimeSeconds);
}

// Which consumer holds the radar link back now, and for how long each has.
void formatHeld(Exposition& out, const std::vector<HoldWatch::Sample>& samples) {
  // There is no check for an empty list here; formatMetrics makes it before the call, which keeps
  // the two headers from standing without samples.
  out.family("orlim_radar_held_back", "gauge",
             "1 while the consumer holds the radar link back (has taken no frame for 5 s).");
  for (const auto& s : samples) {
    out.sample("orlim_radar_held_back", {{"by", s.label}}, std::uint64_t{s.held ? 1u : 0u});
  }
  out.family("orlim_radar_held_back_seconds_total", "counter",
             "Seconds the consumer has held the radar link back.");
  for (const auto& s : samples) {
    out.sample("orlim_radar_held_back_seconds_total", {{"by", s.label}}, s.seconds);
  }
}

void formatNats(Exposition& out, const MetricsSnapshot::Nats& nats) {
  // Each family gets exactly one sample without labels, so a header is always followed by a value,
  // even if it is 0.
  const auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    out.family(name, "counter", help);
    out.sample(name, {}, value);
  };
  counter("orlim_nats_published_frames_total", "Frames handed to the NATS servers.",
          nats.published);
  counter("orlim_nats_acknowledged_frames_total", "Frames the JetStream stream acknowledged.",
          nats.acknowledged);
  counter("orlim_nats_failed_frames_total",
          "Frames the JetStream stream refused or did not acknowledge in time.", nats.failed);
  counter("orlim_nats_dropped_frames_total",
          "Frames dropped for NATS: the servers unreachable, the window or the queue full.",
          nats.dropped);
}

}  // namespace

// Radar, control, dump, holdWatch and nats may be unset, and their part of the snapshot then keeps
// its initial value. The pointers in the broadcasts and queues lists are used without a check and
// must not be null.
MetricsSnapshot takeMetricsSnapshot(const MetricsSources& sources) {
  MetricsSnapshot snapshot;
  snapshot.nowSeconds = secondsSinceEpoch();
  if (sources.radar) snapshot.radar = radarSnapshot(*sources.radar);
  for (const BroadcastServer* server : sources.broadcasts) {
    // The host() text becomes the port label, the only thing that tells the samples of two servers
    // apart, so it must differ between them.
    snapshot.broadcasts.push_back({server->host(), server->stats()});
  }
  if (sources.control) snapshot.control = sources.control->stats();
  if (sources.dump) snapshot.dump = dumpSnapshot(*sources.dump);
  for (const auto& [name, channel] : sources.queues) {
    snapshot.queues.push_back({name, channel->size(), channel->capacity()});
  }
  snapshot.process = readProcessStats();
  if (sources.holdWatch) snapshot.held = sources.holdWatch->samples();
  // This source is a callable, not an object: it is tested for being set and then called for its
  // current figures.
  if (sources.nats) snapshot.nats = sources.nats();
  return snapshot;
}

// Works from the snapshot alone and touches no live component, so it can be run on a snapshot
// filled in by hand. Process and NATS figures are optional and left out when absent.
std::string formatMetrics(const MetricsSnapshot& snapshot) {
  Exposition out;
  formatRadar(out, snapshot.radar, snapshot.nowSeconds);
  formatBroadcasts(out, snapshot.broadcasts);
  formatControl(out, snapshot.control);
  formatDump(out, snapshot.dump);
  formatQueues(out, snapshot.queues);
  if (snapshot.process) formatProcess(out, *snapshot.process);
  if (!snapshot.held.empty()) formatHeld(out, snapshot.held);
  if (snapshot.nats) formatNats(out, *snapshot.nats);
  return out.text();
}

// Takes a new snapshot on every call and keeps nothing between calls, so the sources must still be
// alive whenever this runs.
std::string renderMetrics(const MetricsSources& sources) {
  return formatMetrics(takeMetricsSnapshot(sources));
}

}  // namespace orlim
