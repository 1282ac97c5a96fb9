#pragma once
// The descriptors this process holds, as /proc lists them: a test that counts
// them before and after shows that nothing was left open.

#include <filesystem>

namespace orlim::test {

// Descriptors open in this process, counted by name only.
inline int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace orlim::test
