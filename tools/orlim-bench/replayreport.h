#pragma once
// The figures of the replay pace: one row per speed, for the table on standard
// output and the JSON list.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "report.h"

namespace orlim::bench {

struct ReplayRow {
  std::string name;
  double speed = 1;
  std::uint64_t frames = 0;    // received whole and in order
  std::uint64_t expected = 0;  // in the recording
  double recordedSpanMs = 0;   // the first frame's time to the last one's
  // How late each frame came against its recorded offset from the first frame
  // (divided by the speed), counted from the first frame's arrival.
  std::optional<double> p50Ms, p99Ms, maxMs, minMs;
  // Frames that came before their offset counted from a moment before the
  // link was made: sent too early.
  std::uint64_t early = 0;
  std::uint64_t within10Ms = 0;   // frames no more than 10 ms off their offset
  std::optional<double> seconds;  // the first frame's arrival to the last one's
  std::string error;
};

// The figures of one replay from each frame's recorded offset from the first
// frame and its arrival (nanoseconds, on one clock): lateness against the
// first frame's arrival, early frames against `linked`, a moment before the
// link was made.
inline void summarizeReplay(const std::vector<std::int64_t>& offsets,
                            const std::vector<std::int64_t>& arrivals, std::int64_t linked,
                            double speed, ReplayRow& row) {
  row.frames = arrivals.size();
  if (arrivals.empty()) return;
  std::vector<std::int64_t> lateness;
  for (std::size_t n = 0; n < arrivals.size(); ++n) {
    const auto wanted = static_cast<std::int64_t>(std::llround(double(offsets[n]) / speed));
    const std::int64_t late = arrivals[n] - arrivals.front() - wanted;
    lateness.push_back(late);
    if (arrivals[n] - linked < wanted) ++row.early;
    if (std::llabs(late) <= 10'000'000) ++row.within10Ms;
  }
  std::sort(lateness.begin(), lateness.end());
  auto ms = [&](double p) -> std::optional<double> {
    if (auto v = percentile(lateness, p)) return double(*v) / 1e6;
    return std::nullopt;
  };
  row.p50Ms = ms(50);
  row.p99Ms = ms(99);
  row.maxMs = ms(100);
  row.minMs = double(lateness.front()) / 1e6;
  row.seconds = double(arrivals.back() - arrivals.front()) / 1e9;
}

inline std::string jsonObject(const ReplayRow& r) {
  return fmt::format(
      "{{\"name\": {}, \"speed\": {}, \"frames\": {}, \"expected_frames\": {}, "
      "\"recorded_span_ms\": {}, \"lateness_p50_ms\": {}, \"lateness_p99_ms\": {}, "
      "\"lateness_max_ms\": {}, \"lateness_min_ms\": {}, \"frames_early\": {}, "
      "\"frames_within_10ms\": {}, \"seconds\": {}}}",
      json::quoted(r.name), jsonNumber(r.speed, 2), r.frames, r.expected,
      jsonNumber(r.recordedSpanMs, 1), jsonNumber(r.p50Ms, 3), jsonNumber(r.p99Ms, 3),
      jsonNumber(r.maxMs, 3), jsonNumber(r.minMs, 3), r.early, r.within10Ms,
      jsonNumber(r.seconds, 3));
}

inline std::string replayTableHeader() {
  return fmt::format("{:<14} {:>6} {:>7} {:>8} {:>8} {:>8} {:>8} {:>6} {:>7} {:>8}\n", "scenario",
                     "speed", "frames", "p50ms", "p99ms", "max_ms", "min_ms", "early", "in10ms",
                     "took_s");
}

inline std::string replayTableLine(const ReplayRow& r) {
  std::string line =
      fmt::format("{:<14} {:>6} {:>7} {:>8} {:>8} {:>8} {:>8} {:>6} {:>7} {:>8}", r.name,
                  fmt::format("{:g}", r.speed), fmt::format("{}/{}", r.frames, r.expected),
                  cell(r.p50Ms, 2), cell(r.p99Ms, 2), cell(r.maxMs, 2), cell(r.minMs, 2), r.early,
                  r.within10Ms, cell(r.seconds, 2));
  if (!r.error.empty()) line += "  ! " + r.error;
  return line + "\n";
}

}  // namespace orlim::bench
