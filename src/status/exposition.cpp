// The Prometheus text format: one line per sample, "name{labels} value".

#include "status/exposition.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace orlim {

// Appends both header lines of a family. Only the help text is escaped; name and type go in as
// given, so the caller must pass them without spaces or line feeds.
void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += escapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Leaves the text ending in one space, so the caller must append the value and a line feed next.
// Labels a and b with values x and y give name{a="x",b="y"}; without labels the braces are left
// out.
void Exposition::beginSample(std::string_view name, std::initializer_list<Label> labels) {
  text_ += name;
  if (labels.size() > 0) {
    text_ += '{';
    bool first = true;
    for (const Label& label : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += label.name;
      text_ += "=\"";
      text_ += escapeLabelValue(label.value);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  // Integers are printed directly to keep every digit: going through a double would round some
  // counts above 2^53.
  beginSample(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  beginSample(name, labels);
  text_ += formatValue(value);
  text_ += '\n';
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::decodeUtf8(value, i, cp);
    // Zero means that no valid sequence starts here. Stepping over one byte only lets decoding
    // resume at the next, so valid text after a bad byte survives.
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD: a scraper rejects the whole text for one bad byte
      ++i;
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\n') {
      out += "\\n";
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  // Handled before to_chars, which would spell these in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, ec == std::errc() ? end : text);
}

}  // namespace orlim
