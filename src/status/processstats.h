#pragma once
// The process's own figures, as the standard process metrics report them,
// read from /proc at the moment they are asked for.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orlim {

struct ProcessStats {
  double cpuSeconds = 0;  // user and system time
  std::uint64_t residentBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;     // the soft limit
  double startTimeSeconds = 0;  // since the epoch
};

// None when /proc cannot be read.
std::optional<ProcessStats> readProcessStats();

// The fields of a /proc/<pid>/stat line that the figures need, in clock
// ticks and pages; none for a line that does not parse.
struct ProcStat {
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t starttime = 0;  // ticks after boot
  std::uint64_t rssPages = 0;
};
std::optional<ProcStat> parseProcStat(std::string_view line);

}  // namespace orlim
