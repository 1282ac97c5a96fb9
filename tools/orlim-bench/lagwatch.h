#pragma once
// What the benchmark saw of a lagging client in one phase, and the frame rate
// of the port's other clients over a stretch of a phase, from samples of
// their frame counts.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlim::bench {

// What was seen of the laggard in one phase. Times are CLOCK_MONOTONIC.
struct LagWatch {
  bool started = false;       // a frame reached it
  std::uint64_t firstNs = 0;  // its first frame was there to read
  std::uint64_t endNs = 0;    // the first sign of its drop, or its leaving
  // "timeout" or "backlog" (the reason of the relay's warning), "closed" (its
  // connection ended with no warning), "left" (not dropped: it left by
  // itself), or empty when no frame reached it.
  std::string end;
  std::string reason;  // the reason in the relay's warning, as written

  double seconds() const { return double(endNs - firstNs) / 1e9; }
  bool dropped() const { return end == "timeout" || end == "backlog" || end == "closed"; }
};

// The frames each client had received at one moment (CLOCK_MONOTONIC).
struct Sample {
  std::uint64_t ns = 0;
  std::vector<std::uint64_t> frames;
};

// The moment of the first sample in which some client had a frame.
inline std::optional<std::uint64_t> firstFrameNs(const std::vector<Sample>& samples) {
  for (const Sample& s : samples) {
    if (std::any_of(s.frames.begin(), s.frames.end(), [](std::uint64_t f) { return f > 0; })) {
      return s.ns;
    }
  }
  return std::nullopt;
}

// The slowest client's frame rate from the last sample at or before `fromNs`
// to the first at or after `toNs` (samples in time order). Nothing when the
// samples do not span the stretch, or when a client had all `count` frames of
// the phase by its end: the rate would count idle time.
inline std::optional<double> slowestRate(const std::vector<Sample>& samples, std::uint64_t fromNs,
                                         std::uint64_t toNs, std::uint64_t count) {
  const auto after = [](std::uint64_t ns, const Sample& s) { return ns < s.ns; };
  const auto from = std::upper_bound(samples.begin(), samples.end(), fromNs, after);
  const auto to = std::lower_bound(samples.begin(), samples.end(), toNs,
                                   [](const Sample& s, std::uint64_t ns) { return s.ns < ns; });
  if (from == samples.begin() || to == samples.end()) return std::nullopt;
  const Sample& a = *(from - 1);
  const Sample& b = *to;
  if (b.ns <= a.ns || a.frames.size() != b.frames.size() || a.frames.empty()) return std::nullopt;
  const double seconds = double(b.ns - a.ns) / 1e9;
  std::optional<double> slowest;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    if (b.frames[i] >= count) return std::nullopt;
    const double fps = double(b.frames[i] - a.frames[i]) / seconds;
    slowest = std::min(slowest.value_or(fps), fps);
  }
  return slowest;
}

// The other clients' frame rate while the laggard lagged, and its share of
// what they reached with no laggard in the same stretch of a phase.
struct LagRates {
  std::optional<double> lagging;
  std::optional<double> share;
};

// The stretch runs from `settleNs` after the laggard's first frame to the end
// of `watch`, in the samples of the phase `with` it; the same stretch counted
// from the first frame of the phase `alone` is the reference. Where that phase
// had ended by then, its whole-phase rate `aloneWhole` is.
inline LagRates lagRates(const std::vector<Sample>& alone, const std::vector<Sample>& with,
                         const LagWatch& watch, std::uint64_t settleNs, std::uint64_t count,
                         std::optional<double> aloneWhole) {
  const std::uint64_t from = watch.firstNs + settleNs;
  if (!watch.started || watch.endNs <= from) return {};
  LagRates rates;
  rates.lagging = slowestRate(with, from, watch.endNs, count);
  if (!rates.lagging) return {};
  std::optional<double> reference;
  const auto withFirst = firstFrameNs(with);
  const auto aloneFirst = firstFrameNs(alone);
  if (withFirst && aloneFirst) {
    const std::uint64_t start = std::max(from, *withFirst) - *withFirst;
    reference =
        slowestRate(alone, *aloneFirst + start, *aloneFirst + start + (watch.endNs - from), count);
  }
  if (!reference) reference = aloneWhole;
  if (reference && *reference > 0) rates.share = *rates.lagging / *reference;
  return rates;
}

}  // namespace orlim::bench
