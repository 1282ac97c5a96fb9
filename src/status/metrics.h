#pragma once
// The metrics of a running relay in the Prometheus text format (0.0.4).
//
// A scrape reads every component's counters once, into a snapshot (plain
// values, taken with relaxed loads and the components' own locks where they
// keep one), and renders the snapshot. Nothing is cached between scrapes.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/queues.h"
#include "relay/broadcastserver.h"
#include "relay/controlserver.h"
#include "relay/holdwatch.h"
#include "status/processstats.h"

namespace orlim {

class RadarClient;
class TcpMessageWriter;

struct MetricsSnapshot {
  struct Radar {
    bool up = false;
    std::uint64_t attempts = 0;
    std::uint64_t established = 0;
    std::uint64_t losses = 0;
    std::array<std::uint64_t, 256> frames{};  // by message type code
    std::array<std::uint64_t, 256> bytes{};
    std::uint64_t framesWritten = 0;  // to the radar
    std::uint64_t bytesWritten = 0;
    std::optional<double> lastFrameSeconds;  // since the epoch; none before the first frame
    std::string lastError;                   // empty: no attempt has failed
  };
  struct Broadcast {
    std::string port;  // the configured address
    BroadcastStats stats;
  };
  struct Dump {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t writeErrors = 0;
    std::uint64_t filesBegun = 0;
    std::uint64_t fileSize = 0;
  };
  struct Queue {
    std::string name;
    std::uint64_t depth = 0;
    std::uint64_t capacity = 0;
  };

  Radar radar;
  std::vector<Broadcast> broadcasts;
  ControlStats control;
  Dump dump;
  std::vector<Queue> queues;
  std::optional<ProcessStats> process;  // none when /proc could not be read
  std::vector<HoldWatch::Sample> held;  // by consumer of the radar link
  // The NATS output's counts; none without the output.
  struct Nats {
    std::uint64_t published = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;
  };
  std::optional<Nats> nats;
  double nowSeconds = 0;  // the scrape's time since the epoch
};

// The relay's components, as the metrics read them; each must outlive every
// scrape.
struct MetricsSources {
  const RadarClient* radar = nullptr;
  std::vector<const BroadcastServer*> broadcasts;
  const ControlServer* control = nullptr;
  const TcpMessageWriter* dump = nullptr;
  std::vector<std::pair<std::string, const MessageChannel*>> queues;  // name, queue
  const HoldWatch* holdWatch = nullptr;
  std::function<MetricsSnapshot::Nats()> nats;  // empty without the NATS output
};

MetricsSnapshot takeMetricsSnapshot(const MetricsSources& sources);

// The exposition text of a snapshot.
std::string formatMetrics(const MetricsSnapshot& snapshot);

// What a scrape answers: the text of the components' figures at this moment.
std::string renderMetrics(const MetricsSources& sources);

}  // namespace orlim
