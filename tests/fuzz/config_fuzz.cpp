// Fuzz target: the configuration decoder must end every input with a record or
// an error text, never a crash or a hang, and keep durations in their range.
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
  } else if (error.rfind("yaml: ", 0) != 0) {
    std::abort();
  }
  orlim::yaml::parseDurationMillis(text);
  orlim::yaml::parseNumber(text);
  return 0;
}
