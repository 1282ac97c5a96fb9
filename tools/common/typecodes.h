#pragma once
// What the tools' command lines share: option names written with one dash or
// two, and lists of message type codes.

#include <bitset>
#include <string>
#include <string_view>

namespace orlim::tools {

// "-list" and "--list" alike, without the dashes; empty for an argument that
// is no option.
std::string_view optionName(std::string_view arg);

// Sets the codes of a comma-separated list such as "13,136,255" in `types`.
// On a code that is not a whole number from 0 to 255, returns false with
// `error` saying so, prefixed with `option`.
bool parseTypeCodes(std::string_view option, std::string_view text, std::bitset<256>& types,
                    std::string& error);

}  // namespace orlim::tools
