#pragma once
// The figures of the comparison with `ncat --broker` (names vs/...) and of the
// scaling table (names scale/...): every run is kept, and a figure is shown as
// the median of the runs with the lowest and the highest beside it, since on a
// shared machine one run says little.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "metricsreport.h"
#include "report.h"

namespace orlim::bench {

// The median of the measured values (the mean of the middle two for an even
// number) and the lowest and highest of them; nothing when none was measured.
struct Spread {
  std::optional<double> median, min, max;
};

inline Spread spreadOf(const std::vector<std::optional<double>>& runs) {
  std::vector<double> values;
  for (const auto& r : runs) {
    if (r && std::isfinite(*r)) values.push_back(*r);
  }
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double middle = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {middle, values.front(), values.back()};
}

// "lowest..highest", or "-".
inline std::string rangeCell(const Spread& s, int decimals) {
  if (!s.min || !s.max) return "-";
  return fmt::format("{:.{}f}..{:.{}f}", *s.min, decimals, *s.max, decimals);
}

// One program's runs of one scenario, in the order they ran.
struct SideRuns {
  std::vector<std::optional<double>> fps;  // frames per second per client
  std::vector<std::optional<double>> cpu;  // CPU seconds per million frames
  std::vector<std::optional<double>> p50, p99, max;
  std::vector<std::optional<double>> rss;  // peak MiB

  void add(const Delivery& d, std::optional<double> cpuPerMFrame, std::optional<double> rssMiB) {
    fps.push_back(d.framesPerSecond);
    cpu.push_back(cpuPerMFrame);
    p50.push_back(d.p50Us);
    p99.push_back(d.p99Us);
    max.push_back(d.maxUs);
    rss.push_back(rssMiB);
  }
};

struct VersusRow {
  std::string name;
  int clients = 0;
  std::size_t bodyBytes = 0;
  double rate = 0;        // offered frames per second; 0 is as fast as possible
  unsigned simBatch = 1;  // the simulator's frames per send call, at most
  SideRuns relay, ncat;
  std::string error;

  std::optional<double> ratio() const {
    const auto r = spreadOf(relay.fps).median, n = spreadOf(ncat.fps).median;
    if (!r || !n || *n <= 0) return std::nullopt;
    return *r / *n;
  }
};

inline std::string jsonSide(const SideRuns& s) {
  return fmt::format(
      "{{\"frames_per_s_per_client\": {}, \"frames_per_s_min\": {}, \"frames_per_s_max\": {}, "
      "\"cpu_s_per_mframe\": {}, \"cpu_min\": {}, \"cpu_max\": {}, \"p50_us\": {}, "
      "\"p99_us\": {}, \"p99_min_us\": {}, \"p99_max_us\": {}, \"max_us\": {}, \"rss_mib\": {}, "
      "\"runs_frames_per_s\": {}, \"runs_cpu_s_per_mframe\": {}, \"runs_p99_us\": {}}}",
      jsonNumber(spreadOf(s.fps).median, 0), jsonNumber(spreadOf(s.fps).min, 0),
      jsonNumber(spreadOf(s.fps).max, 0), jsonNumber(spreadOf(s.cpu).median, 2),
      jsonNumber(spreadOf(s.cpu).min, 2), jsonNumber(spreadOf(s.cpu).max, 2),
      jsonNumber(spreadOf(s.p50).median, 1), jsonNumber(spreadOf(s.p99).median, 1),
      jsonNumber(spreadOf(s.p99).min, 1), jsonNumber(spreadOf(s.p99).max, 1),
      jsonNumber(spreadOf(s.max).max, 1), jsonNumber(spreadOf(s.rss).max, 1), jsonNumbers(s.fps, 0),
      jsonNumbers(s.cpu, 2), jsonNumbers(s.p99, 1));
}

inline std::string jsonObject(const VersusRow& r) {
  return fmt::format(
      "{{\"name\": {}, \"clients\": {}, \"body_bytes\": {}, \"rate\": {}, \"sim_batch\": {}, "
      "\"runs\": {}, \"ratio\": {}, \"relay\": {}, \"ncat\": {}}}",
      json::quoted(r.name), r.clients, r.bodyBytes, r.rate > 0 ? jsonNumber(r.rate, 0) : "\"max\"",
      r.simBatch, r.relay.fps.size(), jsonNumber(r.ratio(), 3), jsonSide(r.relay),
      jsonSide(r.ncat));
}

// Full speed: the frame rates, their ratio and the CPU per frame of both.
inline std::string versusTableHeader() {
  return fmt::format(
      "{:<17} {:>4} {:>9} {:>15} {:>9} {:>15} {:>5} {:>6} {:>11} {:>6} {:>11} {:>5}\n", "scenario",
      "runs", "fps_relay", "(min..max)", "fps_ncat", "(min..max)", "ratio", "cpu_r", "(min..max)",
      "cpu_n", "(min..max)", "RSS");
}

inline std::string errorTail(const std::string& error) {
  return error.empty() ? "\n" : "  ! " + error + "\n";
}

inline std::string versusTableLine(const VersusRow& r) {
  const Spread rf = spreadOf(r.relay.fps), nf = spreadOf(r.ncat.fps);
  const Spread rc = spreadOf(r.relay.cpu), nc = spreadOf(r.ncat.cpu);
  return fmt::format("{:<17} {:>4} {:>9} {:>15} {:>9} {:>15} {:>5} {:>6} {:>11} {:>6} {:>11} {:>5}",
                     r.name, r.relay.fps.size(), cell(rf.median, 0), rangeCell(rf, 0),
                     cell(nf.median, 0), rangeCell(nf, 0), cell(r.ratio(), 2), cell(rc.median, 2),
                     rangeCell(rc, 2), cell(nc.median, 2), rangeCell(nc, 2),
                     cell(spreadOf(r.relay.rss).max, 1)) +
         errorTail(r.error);
}

// A fixed rate: the latencies of both.
inline std::string versusLatencyHeader() {
  return fmt::format("{:<17} {:>4} {:>6} {:>6} {:>6} {:>11} {:>7} {:>6} {:>6} {:>11} {:>7} {:>5}\n",
                     "scenario", "runs", "rate", "r_p50", "r_p99", "(min..max)", "r_max", "n_p50",
                     "n_p99", "(min..max)", "n_max", "RSS");
}

inline std::string versusLatencyLine(const VersusRow& r) {
  const Spread r99 = spreadOf(r.relay.p99), n99 = spreadOf(r.ncat.p99);
  return fmt::format(
             "{:<17} {:>4} {:>6.0f} {:>6} {:>6} {:>11} {:>7} {:>6} {:>6} {:>11} {:>7} {:>5}",
             r.name, r.relay.p99.size(), r.rate, cell(spreadOf(r.relay.p50).median, 0),
             cell(r99.median, 0), rangeCell(r99, 0), cell(spreadOf(r.relay.max).max, 0),
             cell(spreadOf(r.ncat.p50).median, 0), cell(n99.median, 0), rangeCell(n99, 0),
             cell(spreadOf(r.ncat.max).max, 0), cell(spreadOf(r.relay.rss).max, 1)) +
         errorTail(r.error);
}

// One number of clients: the full-speed runs, and one run at a fixed rate.
struct ScaleRow {
  std::string name;
  int clients = 0;
  std::size_t bodyBytes = 0;
  SideRuns full;         // the full-speed runs
  double pacedRate = 0;  // frames per second of the run at a fixed rate
  Delivery paced;
  std::optional<double> pacedCpu;  // relay CPU seconds per million frames in it
  std::optional<double> rssMiB;    // relay peak over every phase
  std::string error;

  // CPU seconds per million frames times clients: what one delivery costs.
  std::optional<double> perClientFrame(std::optional<double> cpuPerMFrame) const {
    if (!cpuPerMFrame || clients <= 0) return std::nullopt;
    return *cpuPerMFrame / clients;
  }
};

inline std::string jsonObject(const ScaleRow& r) {
  const Spread fps = spreadOf(r.full.fps), cpu = spreadOf(r.full.cpu);
  return fmt::format(
      "{{\"name\": {}, \"clients\": {}, \"body_bytes\": {}, \"frames_per_s_per_client\": {}, "
      "\"frames_per_s_min\": {}, \"frames_per_s_max\": {}, \"cpu_s_per_mframe\": {}, "
      "\"cpu_s_per_mclient_frame\": {}, \"paced_rate\": {}, \"paced_p50_us\": {}, "
      "\"paced_p99_us\": {}, \"paced_max_us\": {}, \"paced_cpu_s_per_mclient_frame\": {}, "
      "\"rss_mib\": {}, \"runs_frames_per_s\": {}, \"runs_cpu_s_per_mframe\": {}}}",
      json::quoted(r.name), r.clients, r.bodyBytes, jsonNumber(fps.median, 0),
      jsonNumber(fps.min, 0), jsonNumber(fps.max, 0), jsonNumber(cpu.median, 2),
      jsonNumber(r.perClientFrame(cpu.median), 3), jsonNumber(r.pacedRate, 0),
      jsonNumber(r.paced.p50Us, 1), jsonNumber(r.paced.p99Us, 1), jsonNumber(r.paced.maxUs, 1),
      jsonNumber(r.perClientFrame(r.pacedCpu), 3), jsonNumber(r.rssMiB, 1),
      jsonNumbers(r.full.fps, 0), jsonNumbers(r.full.cpu, 2));
}

inline std::string scaleTableHeader() {
  return fmt::format("{:<12} {:>4} {:>8} {:>15} {:>7} {:>7} {:>6} {:>6} {:>7} {:>7} {:>7} {:>5}\n",
                     "scenario", "runs", "fps/cl", "(min..max)", "cpu/Mfr", "cpu/Mcf", "rate",
                     "p50us", "p99us", "max_us", "cpuMcf", "RSS");
}

inline std::string scaleTableLine(const ScaleRow& r) {
  const Spread fps = spreadOf(r.full.fps), cpu = spreadOf(r.full.cpu);
  return fmt::format("{:<12} {:>4} {:>8} {:>15} {:>7} {:>7} {:>6.0f} {:>6} {:>7} {:>7} {:>7} {:>5}",
                     r.name, r.full.fps.size(), cell(fps.median, 0), rangeCell(fps, 0),
                     cell(cpu.median, 2), cell(r.perClientFrame(cpu.median), 3), r.pacedRate,
                     cell(r.paced.p50Us, 0), cell(r.paced.p99Us, 0), cell(r.paced.maxUs, 0),
                     cell(r.perClientFrame(r.pacedCpu), 3), cell(r.rssMiB, 1)) +
         errorTail(r.error);
}

}  // namespace orlim::bench
