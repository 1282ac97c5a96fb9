/*
 * Parses what the tools' command lines have in common, without exceptions: views into the
 * argument, and a set of codes.
 */
#include "typecodes.h"

#include <charconv>

#include <fmt/format.h>

namespace orlim::tools {

std::string_view optionName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg;
}

bool parseTypeCodes(std::string_view option, std::string_view text, std::bitset<256>& types,
                    std::string& error) {
  types.reset();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the length exceeds what is left, and substr() stops at the end.
    const std::string_view code = text.substr(start, comma - start);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    // Checking `end` refuses "13x"; the empty test refuses "13,,5" and a trailing comma.
    if (code.empty() || ec != std::errc() || end != code.data() + code.size() || value > 255) {
      error = fmt::format("{}: \"{}\" is not a type code from 0 to 255", option, code);
      return false;
    }
    types.set(value);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace orlim::tools
