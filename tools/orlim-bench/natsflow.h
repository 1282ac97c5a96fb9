#pragma once
// The NATS output seen from its far side: how late a radar frame reaches a
// client of orlim-tap, and how many frames a second JetStream stores and
// acknowledges when the radar sends as fast as it can. Each with a
// nats-server -js of its own on loopback.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "runs.h"

namespace orlim::bench {

enum class NatsFlow {
  Tap,        // radar -> relay -> NATS -> orlim-tap -> client, at a moderate rate
  JetStream,  // radar at full speed -> relay -> JetStream, acknowledgements counted
};

struct NatsFlowScenario {
  std::string name;
  NatsFlow flow = NatsFlow::Tap;
  std::size_t bodyBytes = 0;
  double rate = 0;           // frames per second; 0 is as fast as possible
  std::uint64_t frames = 0;  // before the scale
};

struct NatsFlowRow {
  std::string name;
  NatsFlow flow = NatsFlow::Tap;
  std::size_t bodyBytes = 0;
  double rate = 0;
  std::uint64_t frames = 0;
  Delivery tap;  // NatsFlow::Tap: what the tap's client received
  // NatsFlow::JetStream: frames the stream acknowledged, per second from the
  // radar's first frame to the last acknowledgement; frames handed to the
  // client library, acknowledged, and dropped by the output.
  std::optional<double> acknowledgedPerSecond;
  std::uint64_t published = 0, acknowledged = 0, dropped = 0;
  std::string error;
};

std::vector<NatsFlowScenario> natsFlowScenarios();

// `workDir` is a fresh folder for the run's configurations, logs and store.
NatsFlowRow runNatsFlow(const Programs& programs, const std::filesystem::path& workDir,
                        const NatsFlowScenario& scenario, double scale);

std::string natsFlowTableHeader();
std::string natsFlowTableLine(const NatsFlowRow& row);
std::string jsonObject(const NatsFlowRow& row);

}  // namespace orlim::bench
