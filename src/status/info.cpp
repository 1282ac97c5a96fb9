// The status report of the HTTP status service: the Info record's JSON text
// and the byte-size texts.

#include "status/info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace orlim {

bool encodeInfo(const Info& info, std::string& json, std::string& error) {
  if (!std::isfinite(info.Uptime)) {
    error = "json: unsupported value: " + std::string(std::isnan(info.Uptime) ? "NaN" : "Inf");
    return false;
  }
  // Fixed notation without a precision is the shortest text that reads back as
  // the same double; a whole number has no decimal point.
  char uptime[400];
  const auto [end, ec] =
      std::to_chars(uptime, uptime + sizeof uptime, info.Uptime, std::chars_format::fixed);
  if (ec != std::errc()) {
    error = "json: uptime does not fit its buffer";
    return false;
  }
  json.clear();
  json += "{\"bcast\":";
  json += std::to_string(info.BcastConnections);
  json += ",\"control\":";
  json += info.ControlConnection ? "true" : "false";
  json += ",\"radar\":";
  json += info.RadarConnected ? "true" : "false";
  json += ",\"usedSpace\":";
  json::appendString(json, info.UsedSpace);
  json += ",\"freeSpace\":";
  json::appendString(json, info.FreeSpace);
  json += ",\"uptime\":";
  json.append(uptime, end);
  json += '}';
  return true;
}

std::string sizeToString(std::uint64_t count) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char text[64];
  if (count < 10) {
    std::snprintf(text, sizeof text, "%d B", static_cast<int>(count));
    return text;
  }
  const double value = static_cast<double>(count);
  const int e = std::clamp(static_cast<int>(std::floor(std::log(value) / std::log(1024.0))), 0, 6);
  const double val = std::floor(value / std::pow(1024.0, e) * 10 + 0.5) / 10;
  // printf rounds an exact half to the even neighbour: 10.5 gives "10", 11.5 gives "12".
  std::snprintf(text, sizeof text, val < 10 ? "%.1f %s" : "%.0f %s", val, kUnits[e]);
  return text;
}

}  // namespace orlim
