// The type filter over arbitrary patterns: never crashes, and agrees with a
// plain table-driven matcher for every type. The input is a filter list, one
// pattern per line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame/typefilter.h"
#include "relay/broadcastserver.h"

namespace {

// match[i][j]: pattern from i matches text from j. The type texts are ASCII
// digits, so a byte that is not ASCII matches nothing, and "?" takes one digit:
// working on bytes gives the same answers as working on code points. `match`
// is scratch space, reused across calls.
bool referenceMatch(std::string_view pattern, std::string_view text,
                    std::vector<std::array<bool, 4>>& match) {
  const std::size_t p = pattern.size(), t = text.size();
  match.assign(p + 1, {false, false, false, false});
  match[p][t] = true;
  for (std::size_t i = p; i-- > 0;) {
    for (std::size_t j = t + 1; j-- > 0;) {
      if (pattern[i] == '*') {
        match[i][j] = match[i + 1][j] || (j < t && match[i][j + 1]);
      } else if (j < t && (pattern[i] == '?' || pattern[i] == text[j])) {
        match[i][j] = match[i + 1][j + 1];
      }
    }
  }
  return match[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> filter;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t end = input.find('\n');
    filter.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  std::vector<std::array<bool, 4>> scratch;
  for (int type = 0; type < 256; ++type) {
    const std::string text = std::to_string(type);
    bool expected = false;
    for (const std::string& pattern : filter) {
      expected = expected || referenceMatch(pattern, text, scratch);
    }
    if (orlim::typeMatch(static_cast<std::uint8_t>(type), filter) != expected) std::abort();
  }
  return 0;
}
