#pragma once
// The real promtool (Debian package prometheus) as a checker of metrics texts.

#include <string>
#include <utility>

namespace orlim::test {

// Runs `promtool check metrics` on `text`: its exit status (-1 when it did not
// run to an end) and everything it wrote.
std::pair<int, std::string> promtoolCheck(const std::string& text);

}  // namespace orlim::test
