#include "relayconfig.h"

#include <fmt/format.h>

namespace orlim::tools {

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string relayConfiguration(const RelayConfig& config) {
  std::string limits;
  if (!config.sendTimeout.empty()) limits += "    sendTimeout: " + config.sendTimeout + "\n";
  if (!config.maxBacklog.empty()) limits += "    maxBacklog: " + config.maxBacklog + "\n";
  std::string nats;
  if (!config.natsUrl.empty()) {
    nats = "nats:\n  url: \"" + config.natsUrl + "\"\n";
    if (!config.natsStream.empty()) nats += "  stream: " + config.natsStream + "\n";
  }
  return fmt::format(
      "connection:\n"
      "  host: {}\n"
      "  connectTimeout: {}\n"
      "  control: {}\n"
      "broadcasts:\n"
      "  - host: {}\n"
      "    filter: [\"*\"]\n"
      "{}"
      "dump:\n"
      "  folder: {}\n"
      "  rotateTimeout: {}\n"
      "{}"
      "http: {}\n"
      "logLevel: {}\n"
      "{}{}",
      loopback(config.radarPort), config.connectTimeoutMs, loopback(config.controlPort),
      loopback(config.bcastPort), limits, config.dumps.string(), config.rotateMs,
      (config.dumpIndex ? "  index: true\n" : "") +
          (config.dumpMaxAge.empty() ? "" : "  maxAge: " + config.dumpMaxAge + "\n"),
      loopback(config.httpPort), config.logLevel,
      config.metricsPort > 0 ? "metrics: " + loopback(config.metricsPort) + "\n" : "", nats);
}

}  // namespace orlim::tools
