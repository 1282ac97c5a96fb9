#pragma once
// The figures of a benchmark run and how they are written: latency
// percentiles, the table on standard output and the JSON list that later runs
// are compared with.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"

namespace orlim::bench {

// Nearest-rank percentile (0 < p <= 100) of values sorted in ascending order;
// nothing for an empty list.
inline std::optional<std::int64_t> percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return std::nullopt;
  // The small allowance keeps a rank that is whole in decimal (p99.9 of 1000)
  // from rounding up past it in binary.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()) - 1e-9);
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, double(sorted.size()))) - 1;
  return sorted[index];
}

// What every client of one phase received.
struct Delivery {
  std::optional<double> framesPerSecond;  // per client: the slowest client's
  std::optional<double> mbPerSecond;      // per client, 10^6 bytes, headers included
  std::optional<double> p50Us, p99Us, maxUs;
};

// What one client received in one phase.
struct Received {
  std::uint64_t frames = 0;
  std::uint64_t firstNs = 0;  // receipt of the first and the last frame, CLOCK_MONOTONIC
  std::uint64_t lastNs = 0;
  std::vector<std::int64_t> latencies;  // nanoseconds, one per stamped frame
  std::string error;                    // empty when every frame came whole and in order
};

// The figures of a phase in which every client should have received `count`
// frames with bodies of `bodyBytes`. Frames per second are the slowest
// client's, counted from its first frame to its last; latencies are pooled
// over all clients (the list is sorted in place). A client that fell short or
// saw a fault sets `error` and leaves the figures empty.
inline Delivery summarize(std::vector<Received>& received, std::uint64_t count,
                          std::size_t bodyBytes, std::string& error) {
  Delivery d;
  std::vector<std::int64_t> all;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const Received& r = received[i];
    if (!r.error.empty() || r.frames != count) {
      error = fmt::format("client {}: {} of {} frames{}{}", i + 1, r.frames, count,
                          r.error.empty() ? "" : ": ", r.error);
      return {};
    }
    if (count >= 2 && r.lastNs > r.firstNs) {
      const double fps = double(count - 1) / (double(r.lastNs - r.firstNs) / 1e9);
      d.framesPerSecond = d.framesPerSecond ? std::min(*d.framesPerSecond, fps) : fps;
    }
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
  }
  if (d.framesPerSecond) d.mbPerSecond = *d.framesPerSecond * double(8 + bodyBytes) / 1e6;
  std::sort(all.begin(), all.end());
  auto us = [&](double p) -> std::optional<double> {
    if (auto v = percentile(all, p)) return double(*v) / 1000.0;
    return std::nullopt;
  };
  d.p50Us = us(50);
  d.p99Us = us(99);
  d.maxUs = us(100);
  return d;
}

// One row: one scenario at one rate.
struct Row {
  std::string name;
  int clients = 0;
  std::size_t bodyBytes = 0;
  bool dump = true;
  bool control = false;
  double rate = 0;  // offered frames per second; 0 is as fast as possible
  Delivery relay;
  std::optional<double> cpuSecondsPerMFrame;
  std::optional<double> rssMiB;
  std::optional<double> directFramesPerSecond;
  std::optional<double> peerFramesPerSecond;
  std::optional<double> peerP99Us;
  std::string error;  // empty when every part of the row was measured

  std::optional<double> ratio() const {
    if (!relay.framesPerSecond || !directFramesPerSecond || *directFramesPerSecond <= 0) {
      return std::nullopt;
    }
    return *relay.framesPerSecond / *directFramesPerSecond;
  }
};

// A figure with `decimals` digits after the point; null when it was not measured.
inline std::string jsonNumber(std::optional<double> value, int decimals) {
  if (!value || !std::isfinite(*value)) return "null";
  return fmt::format("{:.{}f}", *value, decimals);
}

// One row as a JSON object, keys in a fixed order.
inline std::string jsonObject(const Row& r) {
  return fmt::format(
      "{{\"name\": {}, \"clients\": {}, \"body_bytes\": {}, \"dump\": {}, \"control\": {}, "
      "\"rate\": {}, \"frames_per_s_per_client\": {}, \"mb_per_s_per_client\": {}, "
      "\"p50_us\": {}, \"p99_us\": {}, \"max_us\": {}, \"cpu_s_per_mframe\": {}, "
      "\"rss_mib\": {}, \"direct_frames_per_s\": {}, \"ratio\": {}, \"peer_frames_per_s\": {}}}",
      json::quoted(r.name), r.clients, r.bodyBytes, r.dump, r.control,
      r.rate > 0 ? jsonNumber(r.rate, 0) : "\"max\"", jsonNumber(r.relay.framesPerSecond, 0),
      jsonNumber(r.relay.mbPerSecond, 2), jsonNumber(r.relay.p50Us, 1),
      jsonNumber(r.relay.p99Us, 1), jsonNumber(r.relay.maxUs, 1),
      jsonNumber(r.cpuSecondsPerMFrame, 2), jsonNumber(r.rssMiB, 1),
      jsonNumber(r.directFramesPerSecond, 0), jsonNumber(r.ratio(), 2),
      jsonNumber(r.peerFramesPerSecond, 0));
}

// A list of JSON objects, one per line so that two runs compare well with diff.
inline std::string jsonList(const std::vector<std::string>& objects) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    out += "  " + objects[i];
    out += i + 1 < objects.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

// The list of rows, one object each.
inline std::string toJson(const std::vector<Row>& rows) {
  std::vector<std::string> objects;
  objects.reserve(rows.size());
  for (const Row& r : rows) objects.push_back(jsonObject(r));
  return jsonList(objects);
}

// A figure for the table: "-" when it was not measured.
inline std::string cell(std::optional<double> value, int decimals) {
  if (!value || !std::isfinite(*value)) return "-";
  return fmt::format("{:.{}f}", *value, decimals);
}

inline std::string tableHeader() {
  return fmt::format(
      "{:<14} {:>6} {:>9} {:>8} {:>7} {:>7} {:>8} {:>8} {:>6} {:>9} {:>6} {:>9} {:>8}\n",
      "scenario", "rate", "fps/cl", "MB/s/cl", "p50us", "p99us", "max_us", "cpu/Mfr", "RSS",
      "direct", "ratio", "ncat", "ncat99");
}

inline std::string tableLine(const Row& r) {
  std::string line = fmt::format(
      "{:<14} {:>6} {:>9} {:>8} {:>7} {:>7} {:>8} {:>8} {:>6} {:>9} {:>6} {:>9} {:>8}", r.name,
      r.rate > 0 ? fmt::format("{:.0f}", r.rate) : "max", cell(r.relay.framesPerSecond, 0),
      cell(r.relay.mbPerSecond, 1), cell(r.relay.p50Us, 0), cell(r.relay.p99Us, 0),
      cell(r.relay.maxUs, 0), cell(r.cpuSecondsPerMFrame, 2), cell(r.rssMiB, 1),
      cell(r.directFramesPerSecond, 0), cell(r.ratio(), 2), cell(r.peerFramesPerSecond, 0),
      cell(r.peerP99Us, 0));
  if (!r.error.empty()) line += "  ! " + r.error;
  return line + "\n";
}

}  // namespace orlim::bench
