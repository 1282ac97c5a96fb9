#pragma once
// The status report that "/info" answers, and how it is encoded.

#include <cstdint>
#include <string>

namespace orlim {

// The record that "/info" returns, fields in the order of their JSON keys.
struct Info {
  std::int64_t BcastConnections = 0;  // "bcast"
  bool ControlConnection = false;     // "control"
  bool RadarConnected = false;        // "radar"
  std::string UsedSpace;              // "usedSpace"
  std::string FreeSpace;              // "freeSpace"
  double Uptime = 0;                  // "uptime", seconds
};

// Compact JSON, keys in field order, no line break at the end. The uptime is the
// shortest decimal that reads back as the same double, never in exponent form.
// Fails (false, `error` set) only for an uptime that is not finite.
bool encodeInfo(const Info& info, std::string& json, std::string& error);

// A byte count as "9 B", "1.5 KiB", "118 MiB", ... (powers of 1024).
std::string sizeToString(std::uint64_t count);

}  // namespace orlim
