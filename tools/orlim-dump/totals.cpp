/*
 * Gathers the figures of --totals over all files of a run and lays them out as text. add takes the
 * selected frames one at a time, in reading order, and report may follow once the last is in.
 * Times and gaps rest only on frames with an index record; the others count towards frames, bytes
 * and types.
 */
#include "totals.h"

#include <algorithm>

#include <fmt/format.h>

#include "frame/messagetype.h"
#include "rfc3339.h"

namespace orlim::dump {
namespace {

std::string counted(std::uint64_t n, std::string_view unit) {
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

}  // namespace

void Totals::add(const FrameView& frame) {
  ++all_.frames;
  all_.bytes += frame.bytes.size();
  Count& count = types_[frame.type];
  ++count.frames;
  count.bytes += frame.bytes.size();
  if (!frame.record) {
    // Leaves before the times are touched, so an untimed frame neither ends a silence nor starts
    // one.
    ++untimed_;
    return;
  }
  const std::int64_t t = frame.record->timeNanos;
  first_ = first_ ? std::min(*first_, t) : t;
  last_ = last_ ? std::max(*last_, t) : t;
  // A gap is a silence between frames in the order they were recorded.
  if (gapNanos_ && previous_ && t - *previous_ > *gapNanos_) {
    // The offset is that of the frame that ended the silence. The limit itself is no gap: with 2s,
    // frames at 10s and 12s give none.
    gaps_.push_back({*previous_, t, frame.file, frame.offset});
  }
  // Keeps the latest time, not the last one. With times 10, 4, 12 and a limit of 5, 12 is measured
  // from 10 and gives no gap.
  previous_ = previous_ ? std::max(*previous_, t) : t;
}

std::string Totals::report() const {
  std::string out = fmt::format("all input: {}, {}, {}\n", counted(files_, "file"),
                                counted(all_.frames, "frame"), counted(all_.bytes, "byte"));
  if (first_) {
    out += fmt::format("  time span: {} to {} ({})\n", tools::formatTime(*first_),
                       tools::formatTime(*last_), tools::formatSpan(*last_ - *first_));
  }
  if (untimed_ > 0) out += fmt::format("  without a time: {}\n", counted(untimed_, "frame"));
  // Prints the count even when it is 0, but only if some frame had a time to measure.
  if (gapNanos_ && first_) {
    out += fmt::format("  gaps longer than {}: {}\n", tools::formatSpan(*gapNanos_), gaps_.size());
    for (const Gap& gap : gaps_) {
      out += fmt::format("    {} to {} ({}), before {} offset {}\n", tools::formatTime(gap.from),
                         tools::formatTime(gap.to), tools::formatSpan(gap.to - gap.from), gap.file,
                         gap.offset);
    }
  }
  if (types_.empty()) return out;
  out += fmt::format("  {:>4}  {:<32}  {:>10}  {:>12}\n", "type", "name", "frames", "bytes");
  for (const auto& [type, count] : types_) {
    out += fmt::format("  {:>4}  {:<32}  {:>10}  {:>12}\n", type, typeToString(type), count.frames,
                       count.bytes);
  }
  return out;
}

}  // namespace orlim::dump
