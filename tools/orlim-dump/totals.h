#pragma once
// --totals: frames and bytes across the whole input, per type, the span of the
// known times and the gaps between them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "views.h"

namespace orlim::dump {

class Totals {
 public:
  explicit Totals(std::optional<std::int64_t> gapNanos) : gapNanos_(gapNanos) {}

  void file() { ++files_; }
  void add(const FrameView& frame);
  std::string report() const;

 private:
  struct Count {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
  };
  struct Gap {
    std::int64_t from, to;
    std::string file;
    std::uint64_t offset;
  };

  std::optional<std::int64_t> gapNanos_;
  std::uint64_t files_ = 0;
  Count all_;
  std::uint64_t untimed_ = 0;
  std::map<std::uint8_t, Count> types_;
  std::optional<std::int64_t> first_, last_, previous_;
  std::vector<Gap> gaps_;
};

}  // namespace orlim::dump
