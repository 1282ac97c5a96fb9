#pragma once
// The figures of the slow-consumer scenarios: one row per scenario, for the
// table on standard output and the JSON list.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "lagwatch.h"
#include "report.h"

namespace orlim::bench {

struct SlowRow {
  std::string name;
  std::string keys;  // the port's limits as configured, or "none"
  int clients = 0;   // the clients that read at full speed
  std::size_t bodyBytes = 0;
  double rate = 0;  // offered frames per second; 0 is as fast as possible
  std::size_t runs = 0;
  Delivery others;     // those clients while the laggard was there (median run)
  Delivery reference;  // the same clients with no laggard (median run)
  // The slowest of them while the laggard lagged, and that as a share of
  // their rate in the same stretch with no laggard (medians of the runs).
  std::optional<double> lagFramesPerSecond;
  std::optional<double> lagShare;
  std::optional<double> dropSeconds;  // first frame to drop, the longest of the runs
  std::string end;                    // how the laggard went: "timeout", "backlog", "left", ...
  std::uint64_t lost = 0;             // frames the others missed, every run
  std::optional<double> rssMiB;       // relay peak
  std::string error;

  std::optional<double> share() const {
    if (!others.framesPerSecond || !reference.framesPerSecond || *reference.framesPerSecond <= 0) {
      return std::nullopt;
    }
    return *others.framesPerSecond / *reference.framesPerSecond;
  }
};

// What one run of a scenario measured.
struct LagRun {
  Delivery reference;
  Delivery others;
  LagWatch watch;
  LagRates lag;
  std::uint64_t lost = 0;
};

// The value in the middle of `values` (a missing one counts lowest).
template <typename T, typename Key>
T medianOf(std::vector<T> values, Key key) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end(),
            [&](const T& a, const T& b) { return key(a).value_or(-1) < key(b).value_or(-1); });
  return values[values.size() / 2];
}

// The row's figures from its runs: the run with the median frame rate, with
// and without the laggard (each with the latency of that run), the medians of
// the lagging rates and shares, the longest drop, every way the laggard went,
// and every lost frame.
inline void addRuns(const std::vector<LagRun>& runs, SlowRow& row) {
  std::vector<Delivery> references, others;
  std::vector<std::optional<double>> lagging, lagShares;
  for (const LagRun& run : runs) {
    references.push_back(run.reference);
    others.push_back(run.others);
    lagging.push_back(run.lag.lagging);
    lagShares.push_back(run.lag.share);
    row.lost += run.lost;
    if (run.watch.dropped()) {
      row.dropSeconds = std::max(row.dropSeconds.value_or(0), run.watch.seconds());
    }
    const std::string end = run.watch.end.empty() ? "none" : run.watch.end;
    if (row.end.find(end) == std::string::npos) row.end += (row.end.empty() ? "" : "/") + end;
  }
  const auto fps = [](const Delivery& d) { return d.framesPerSecond; };
  row.reference = medianOf(references, fps);
  row.others = medianOf(others, fps);
  const auto itself = [](std::optional<double> v) { return v; };
  row.lagFramesPerSecond = medianOf(lagging, itself);
  row.lagShare = medianOf(lagShares, itself);
}

inline std::string jsonObject(const SlowRow& r) {
  return fmt::format(
      "{{\"name\": {}, \"keys\": {}, \"clients\": {}, \"body_bytes\": {}, \"rate\": {}, "
      "\"runs\": {}, \"frames_per_s_per_client\": {}, \"reference_frames_per_s\": {}, "
      "\"share\": {}, \"lagging_frames_per_s\": {}, \"lagging_share\": {}, \"p50_us\": {}, "
      "\"p99_us\": {}, \"max_us\": {}, \"reference_p99_us\": {}, \"drop_s\": {}, \"end\": {}, "
      "\"lost\": {}, \"rss_mib\": {}}}",
      json::quoted(r.name), json::quoted(r.keys), r.clients, r.bodyBytes,
      r.rate > 0 ? jsonNumber(r.rate, 0) : "\"max\"", r.runs,
      jsonNumber(r.others.framesPerSecond, 0), jsonNumber(r.reference.framesPerSecond, 0),
      jsonNumber(r.share(), 3), jsonNumber(r.lagFramesPerSecond, 0), jsonNumber(r.lagShare, 3),
      jsonNumber(r.others.p50Us, 1), jsonNumber(r.others.p99Us, 1), jsonNumber(r.others.maxUs, 1),
      jsonNumber(r.reference.p99Us, 1), jsonNumber(r.dropSeconds, 3), json::quoted(r.end), r.lost,
      jsonNumber(r.rssMiB, 1));
}

inline std::string slowTableHeader() {
  return fmt::format(
      "{:<14} {:>6} {:>9} {:>9} {:>6} {:>9} {:>6} {:>7} {:>7} {:>8} {:>7} {:>7} {:>8} {:>5} "
      "{:>6}\n",
      "scenario", "rate", "fps/cl", "ref", "share", "lag_fps", "lag%", "p50us", "p99us", "max_us",
      "ref99", "drop_s", "end", "lost", "RSS");
}

inline std::string slowTableLine(const SlowRow& r) {
  auto percent = [](std::optional<double> v) {
    return v ? fmt::format("{:.1f}", *v * 100) : std::string("-");
  };
  std::string line = fmt::format(
      "{:<14} {:>6} {:>9} {:>9} {:>6} {:>9} {:>6} {:>7} {:>7} {:>8} {:>7} {:>7} {:>8} {:>5} {:>6}",
      r.name, r.rate > 0 ? fmt::format("{:.0f}", r.rate) : "max", cell(r.others.framesPerSecond, 0),
      cell(r.reference.framesPerSecond, 0), percent(r.share()), cell(r.lagFramesPerSecond, 0),
      percent(r.lagShare), cell(r.others.p50Us, 0), cell(r.others.p99Us, 0),
      cell(r.others.maxUs, 0), cell(r.reference.p99Us, 0), cell(r.dropSeconds, 3),
      r.end.empty() ? "-" : r.end, r.lost, cell(r.rssMiB, 1));
  if (!r.error.empty()) line += "  ! " + r.error;
  return line + "\n";
}

}  // namespace orlim::bench
