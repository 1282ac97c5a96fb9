#pragma once
// The figures of the metrics comparison: one row per scenario and rate, the
// relay without its metrics endpoint and with it, for the table on standard
// output and the JSON list.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "report.h"

namespace orlim::bench {

// The middle value of `values` (a missing one counts lowest); nothing when
// there is none.
inline std::optional<double> median(std::vector<std::optional<double>> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(),
            [](const auto& a, const auto& b) { return a.value_or(-1) < b.value_or(-1); });
  return values[values.size() / 2];
}

struct MetricsRow {
  std::string name;
  int clients = 0;
  std::size_t bodyBytes = 0;
  double rate = 0;  // offered frames per second; 0 is as fast as possible
  std::size_t pairs = 0;
  // Frames per second per client and relay CPU seconds per million frames,
  // each the median of the runs without the endpoint (off) and with it (on).
  std::optional<double> offFramesPerSecond, onFramesPerSecond;
  std::optional<double> offCpuSecondsPerMFrame, onCpuSecondsPerMFrame;
  // Every run's frames per second per client and CPU seconds per million
  // frames, in the order they ran.
  std::vector<std::optional<double>> offRuns, onRuns, offRunsCpu, onRunsCpu;
  // The lowest and the highest on/off frame rate of a pair of runs.
  std::optional<double> pairRatioMin, pairRatioMax;
  std::uint64_t scrapes = 0;  // in the phases of this row with the endpoint on
  // The relay's CPU per scrape, with no frame flowing (median of the runs with
  // the endpoint; the same in both rows of a scenario).
  std::optional<double> cpuMsPerScrape;
  std::string error;

  std::optional<double> ratio() const {
    if (!offFramesPerSecond || !onFramesPerSecond || *offFramesPerSecond <= 0) return std::nullopt;
    return *onFramesPerSecond / *offFramesPerSecond;
  }
};

inline std::string jsonNumbers(const std::vector<std::optional<double>>& values, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i > 0 ? ", " : "") + jsonNumber(values[i], decimals);
  }
  return out + "]";
}

inline std::string jsonObject(const MetricsRow& r) {
  return fmt::format(
      "{{\"name\": {}, \"clients\": {}, \"body_bytes\": {}, \"rate\": {}, \"pairs\": {}, "
      "\"off_frames_per_s_per_client\": {}, \"on_frames_per_s_per_client\": {}, \"ratio\": {}, "
      "\"pair_ratio_min\": {}, \"pair_ratio_max\": {}, \"off_cpu_s_per_mframe\": {}, "
      "\"on_cpu_s_per_mframe\": {}, \"scrapes\": {}, \"cpu_ms_per_scrape\": {}, "
      "\"off_runs_frames_per_s\": {}, \"on_runs_frames_per_s\": {}, "
      "\"off_runs_cpu_s_per_mframe\": {}, \"on_runs_cpu_s_per_mframe\": {}}}",
      json::quoted(r.name), r.clients, r.bodyBytes, r.rate > 0 ? jsonNumber(r.rate, 0) : "\"max\"",
      r.pairs, jsonNumber(r.offFramesPerSecond, 0), jsonNumber(r.onFramesPerSecond, 0),
      jsonNumber(r.ratio(), 3), jsonNumber(r.pairRatioMin, 3), jsonNumber(r.pairRatioMax, 3),
      jsonNumber(r.offCpuSecondsPerMFrame, 2), jsonNumber(r.onCpuSecondsPerMFrame, 2), r.scrapes,
      jsonNumber(r.cpuMsPerScrape, 3), jsonNumbers(r.offRuns, 0), jsonNumbers(r.onRuns, 0),
      jsonNumbers(r.offRunsCpu, 2), jsonNumbers(r.onRunsCpu, 2));
}

inline std::string metricsTableHeader() {
  return fmt::format("{:<16} {:>6} {:>9} {:>9} {:>6} {:>11} {:>8} {:>8} {:>7} {:>7}\n", "scenario",
                     "rate", "fps_off", "fps_on", "on/off", "pairs", "cpu_off", "cpu_on", "scrapes",
                     "ms/scr");
}

inline std::string metricsTableLine(const MetricsRow& r) {
  const std::string pairs = r.pairRatioMin && r.pairRatioMax
                                ? fmt::format("{:.2f}..{:.2f}", *r.pairRatioMin, *r.pairRatioMax)
                                : std::string("-");
  std::string line = fmt::format(
      "{:<16} {:>6} {:>9} {:>9} {:>6} {:>11} {:>8} {:>8} {:>7} {:>7}", r.name,
      r.rate > 0 ? fmt::format("{:.0f}", r.rate) : "max", cell(r.offFramesPerSecond, 0),
      cell(r.onFramesPerSecond, 0), cell(r.ratio(), 3), pairs, cell(r.offCpuSecondsPerMFrame, 2),
      cell(r.onCpuSecondsPerMFrame, 2), r.scrapes, cell(r.cpuMsPerScrape, 2));
  if (!r.error.empty()) line += "  ! " + r.error;
  return line + "\n";
}

}  // namespace orlim::bench
