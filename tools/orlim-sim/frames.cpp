/*
 * Supplies the simulator with whole frames through next(), either built from the options or read
 * back from dump files. The generator has no end, so its caller decides when to stop; a replay
 * ends after its last file. check() turns the replay's paths into the list of files that timed(),
 * openNext() and next() then walk, so it has to run before them. After a frame from next(), time()
 * tells when it was received, if an index record said so.
 */
#include "frames.h"

#include <cstdio>

#include "dumporder.h"

namespace orlim::sim {

Generator::Generator(const Options& options)
    : types_(options.types),
      credit_(options.types.size(), 0),
      random_(options.seed),
      size_(options.minSize, options.maxSize) {
  for (const TypeWeight& t : types_) totalWeight_ += t.weight;
}

// Every type gains its weight in credit; the richest goes next and pays the
// total. Equal weights give plain turns, in the order listed.
std::uint8_t Generator::nextType() {
  std::size_t best = 0;
  // With weights 2 and 1 the total is 3. Credits become 2,1 (the first type goes, leaving -1,1),
  // then 1,2 (the second, leaving 1,-1), then 3,0 (the first, leaving 0,0), and the cycle starts
  // again.
  for (std::size_t i = 0; i < types_.size(); ++i) {
    credit_[i] += types_[i].weight;
    if (credit_[i] > credit_[best]) best = i;
  }
  credit_[best] -= totalWeight_;
  return types_[best].type;
}

bool Generator::next(std::vector<std::uint8_t>& frame) {
  const std::uint32_t length = size_.min() == size_.max() ? size_.min() : size_(random_);
  frame.assign(8 + length, 0);
  // The body length goes low byte first in two bytes, so 1024 is written as 0, 4; parseSize()
  // keeps it within 65535.
  frame[0] = static_cast<std::uint8_t>(length & 0xFF);
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = nextType();
  for (std::uint32_t i = 0; i < length; ++i) frame[8 + i] = static_cast<std::uint8_t>(number_ + i);
  ++number_;
  return true;
}

Replay::Replay(std::vector<std::string> paths, ReplayDirection direction)
    : paths_(std::move(paths)), direction_(direction) {}

bool Replay::check(std::string& error) {
  files_.clear();
  for (const std::string& path : paths_) {
    if (!tools::dumpFilesOf(path, files_, error)) return false;
  }
  for (const std::string& name : files_) {
    DumpReader probe;
    if (!probe.open(name, error)) return false;
  }
  return true;
}

bool Replay::timed() const {
  for (const std::string& name : files_) {
    if (tools::IndexCursor::firstTimeOf(name)) return true;
  }
  return false;
}

bool Replay::openNext() {
  open_ = false;
  while (index_ < files_.size()) {
    std::string error;
    // index_ moves on before the open, so a file that fails is not tried again, and files_[index_
    // - 1] names the current file in next().
    const std::string& name = files_[index_++];
    if (reader_.open(name, error)) {
      cursor_ = tools::IndexCursor::load(name, "orlim-sim");
      if (!cursor_.present()) {
        std::fprintf(stderr,
                     "orlim-sim: note: %s has no index: the pace and direction of its frames "
                     "are unknown, every frame is sent\n",
                     name.c_str());
      }
      return open_ = true;
    }
    std::fprintf(stderr, "orlim-sim: %s, skipped\n", error.c_str());
  }
  return false;
}

bool Replay::next(std::vector<std::uint8_t>& frame) {
  for (;;) {
    if (!open_ && !openNext()) return false;
    const DumpReader::Step step = reader_.next();
    if (step != DumpReader::Step::Frame) cursor_.finish();
    switch (step) {
      case DumpReader::Step::Frame: {
        const TcpMessage& message = reader_.frame();
        std::optional<IndexRecord> record;
        if (cursor_.present())
          record = cursor_.match(reader_.offset(), message.size(), message.type());
        if (record && direction_ == ReplayDirection::Radar &&
            record->direction != orlim::Direction::FromRadar) {
          // Goes round the outer loop with open_ still true, to the same file's next frame; a
          // break would reach the line that gives the file up.
          continue;
        }
        // Cleared for a frame without a record, so that it does not inherit the time of the frame
        // before.
        time_ = record ? std::optional<std::int64_t>(record->timeNanos) : std::nullopt;
        frame.assign(message.data(), message.data() + message.size());
        return true;
      }
      case DumpReader::Step::End:
        break;
      case DumpReader::Step::Cut:
        std::fprintf(stderr,
                     "orlim-sim: %s: incomplete frame at byte %llu at the end of the file, "
                     "skipped\n",
                     files_[index_ - 1].c_str(), static_cast<unsigned long long>(reader_.offset()));
        break;
      case DumpReader::Step::Failed:
        std::fprintf(stderr, "orlim-sim: %s, the rest of the file skipped\n",
                     reader_.error().c_str());
        break;
    }
    open_ = false;
  }
}

}  // namespace orlim::sim
