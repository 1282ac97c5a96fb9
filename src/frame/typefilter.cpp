#include "frame/typefilter.h"

#include "base/utf8.h"

namespace orlim {

namespace {

// The code points of a UTF-8 text; a byte that starts no valid sequence counts
// as one character of its own (U+FFFD).
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::decodeUtf8(text, i, cp);
    out.push_back(len > 0 ? cp : U'\uFFFD');
    i += len > 0 ? len : 1;
  }
  return out;
}

// Whole-text wildcard match. A "*" first takes the empty run; on a mismatch the
// latest "*" takes one character more, which covers every way an earlier "*"
// could have split the text.
bool wildcardMatch(const std::u32string& pattern, const std::u32string& text) {
  constexpr std::size_t kNone = std::u32string::npos;
  std::size_t p = 0, t = 0, star = kNone, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

bool typeMatch(std::uint8_t value, const std::vector<std::string>& filter) {
  const std::string digits = std::to_string(value);
  const std::u32string text(digits.begin(), digits.end());
  for (const std::string& entry : filter) {
    // An empty entry matches only the empty text, which no type has.
    if (entry.empty()) continue;
    if (entry == "*" || wildcardMatch(codePoints(entry), text)) return true;
  }
  return false;
}

}  // namespace orlim
