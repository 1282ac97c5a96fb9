#pragma once
// A duration as the log writes it: "500ms", or "2s" for whole seconds.

#include <chrono>
#include <string>

namespace orlim {

inline std::string durationText(std::chrono::milliseconds duration) {
  const auto millis = duration.count();
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  return std::to_string(millis) + "ms";
}

}  // namespace orlim
