/*
 * Translates a tool's settings into the test kit's configuration, whose fields are mostly text,
 * and has the kit write the YAML.
 */
#include "relayconfig.h"

#include <vector>

#include "testkit/relayconfig.h"

namespace orlim::tools {

std::string relayConfiguration(const RelayConfig& config) {
  kit::RelayConfig yaml;
  yaml.radar = loopback(config.radarPort);
  yaml.connectTimeout = std::to_string(config.connectTimeoutMs);
  yaml.control = loopback(config.controlPort);
  yaml.broadcasts = std::vector<kit::BroadcastConfig>{{.host = loopback(config.bcastPort),
                                                       .filter = {"*"},
                                                       .sendTimeout = config.sendTimeout,
                                                       .maxBacklog = config.maxBacklog}};
  yaml.dumpFolder = config.dumps.string();
  yaml.rotateTimeout = std::to_string(config.rotateMs);
  // Off is written as an empty text, not as "false", because empty is what leaves a key out.
  yaml.dumpIndex = config.dumpIndex ? "true" : "";
  yaml.dumpMaxAge = config.dumpMaxAge;
  yaml.http = loopback(config.httpPort);
  // Only this port has a meaning for 0; the caller must set the others.
  yaml.metrics = config.metricsPort > 0 ? loopback(config.metricsPort) : "";
  yaml.logLevel = config.logLevel;
  yaml.natsUrl = config.natsUrl;
  yaml.natsStream = config.natsStream;
  return yaml.yaml();
}

}  // namespace orlim::tools
