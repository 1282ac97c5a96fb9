#pragma once
// The configuration file of a relay that a tool starts: every port on
// 127.0.0.1, one broadcast port that passes every type.

#include <filesystem>
#include <string>

#include "testkit/ports.h"

namespace orlim::tools {

using kit::loopback;

struct RelayConfig {
  int radarPort = 0;
  int bcastPort = 0;
  int controlPort = 0;
  int httpPort = 0;
  std::filesystem::path dumps;
  long connectTimeoutMs = 50;  // the pause between the radar link's attempts
  long rotateMs = 3'600'000;   // dump.rotateTimeout
  std::string logLevel = "info";
  // The broadcast port's limits of slow clients, as written in the file;
  // empty: the key is left out.
  std::string sendTimeout{};
  std::string maxBacklog{};
  int metricsPort = 0;       // the metrics endpoint's port; 0: the key is left out
  bool dumpIndex = false;    // dump.index; false: the key is left out
  std::string dumpMaxAge{};  // dump.maxAge as written; empty: the key is left out
  std::string natsUrl{};     // nats.url; empty: the group is left out
  std::string natsStream{};  // nats.stream, with natsUrl
};

// The YAML text of the configuration, as the test kit writes it.
std::string relayConfiguration(const RelayConfig& config);

}  // namespace orlim::tools
