#pragma once
// Exposition: builds a text in the Prometheus text exposition format 0.0.4.
//
// A metric family is opened with its # HELP and # TYPE lines, then takes its
// samples. The writer escapes what the format asks to be escaped and keeps
// every label value valid UTF-8; choosing valid names is the caller's part.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orlim {

class Exposition {
 public:
  struct Label {
    std::string_view name;
    std::string_view value;
  };

  // "counter", "gauge", ... as the format names them.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

  const std::string& text() const { return text_; }

 private:
  void beginSample(std::string_view name, std::initializer_list<Label> labels);

  std::string text_;
};

// A label value as it stands between the quotes: backslash, double quote and
// line feed escaped, every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string escapeLabelValue(std::string_view value);
// A help text: backslash and line feed escaped.
std::string escapeHelp(std::string_view help);
// A sample value: the shortest decimal that reads back as the same double, or
// "NaN", "+Inf", "-Inf".
std::string formatValue(double value);

}  // namespace orlim
