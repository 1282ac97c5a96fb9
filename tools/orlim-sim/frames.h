#pragma once
// Where the simulator's frames come from: generated from the options, or read
// back from dump files.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frame/dumpreader.h"
#include "indexcursor.h"
#include "options.h"

namespace orlim::sim {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Puts the next whole frame into `frame`; false when there are no more.
  virtual bool next(std::vector<std::uint8_t>& frame) = 0;
  // When the frame that next() gave last was received, in nanoseconds since
  // the epoch; none when that is not known.
  virtual std::optional<std::int64_t> time() const { return std::nullopt; }
};

// Frames of the configured types (taking turns by weight) and body sizes,
// without end. Body byte i is the frame's number plus i, modulo 256; header
// bytes 3 to 7 are zero.
class Generator : public FrameSource {
 public:
  explicit Generator(const Options& options);
  bool next(std::vector<std::uint8_t>& frame) override;

 private:
  std::uint8_t nextType();

  std::vector<TypeWeight> types_;
  std::vector<std::int64_t> credit_;  // smooth weighted round robin
  std::int64_t totalWeight_ = 0;
  std::mt19937_64 random_;
  std::uniform_int_distribution<std::uint32_t> size_;
  std::uint64_t number_ = 0;
};

// The frames of dump files (frames back to back), file after file. A path
// that names a folder stands for the folder's dump files in recording order.
// An incomplete frame at the end of a file is reported and skipped. Where a
// file has an index, its frames carry their time, and with ReplayDirection::Radar
// the control client's frames are left out.
class Replay : public FrameSource {
 public:
  Replay(std::vector<std::string> paths, ReplayDirection direction);
  // Finds the files of every path and checks that each can be opened; false
  // with `error` set when one cannot, or when a folder holds no dump file.
  bool check(std::string& error);
  // Whether any of the files has an index with a time in it; after check().
  bool timed() const;
  bool next(std::vector<std::uint8_t>& frame) override;
  std::optional<std::int64_t> time() const override { return time_; }

 private:
  bool openNext();

  std::vector<std::string> paths_;
  ReplayDirection direction_;
  std::vector<std::string> files_;
  std::size_t index_ = 0;
  DumpReader reader_;
  tools::IndexCursor cursor_;
  bool open_ = false;
  std::optional<std::int64_t> time_;
};

}  // namespace orlim::sim
