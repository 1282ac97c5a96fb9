// Fuzz target: the configuration decoder must end every input with a record or
// an error text, never a crash or a hang, and keep durations and sizes in
// their range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "config/yamlvalue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orlim::Configuration config;
  std::string error;
  if (orlim::decodeConfiguration(text, config, error)) {
    for (std::int64_t d : {config.connection.connectTimeout, config.dump.rotateTimeout}) {
      if (d > orlim::yaml::kMaxDurationMillis || d < -orlim::yaml::kMaxDurationMillis) std::abort();
    }
    // The limits of slow consumers: a send timeout is never negative, and one
    // that is set always comes with a backlog limit within the size range.
    const auto limits = [](std::int64_t timeout, std::uint64_t backlog) {
      if (timeout < 0 || timeout > orlim::yaml::kMaxDurationMillis) std::abort();
      if (backlog > orlim::yaml::kMaxSizeBytes) std::abort();
      if (timeout > 0 && backlog == 0) std::abort();
    };
    limits(config.connection.controlSendTimeout, config.connection.controlMaxBacklog);
    for (const orlim::BroadcastConfig& b : config.bcast) limits(b.sendTimeout, b.maxBacklog);
  } else if (error.rfind("yaml: ", 0) != 0) {
    std::abort();
  }
  orlim::yaml::parseDurationMillis(text);
  orlim::yaml::parseNumber(text);
  if (auto bytes = orlim::yaml::parseSizeBytes(text); bytes && *bytes > orlim::yaml::kMaxSizeBytes)
    std::abort();
  return 0;
}
