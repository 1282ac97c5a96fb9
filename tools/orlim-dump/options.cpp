/*
 * Turns the argument list into an Options value and rejects combinations that make no sense.
 * parseOptions walks the arguments once, storing modes, flags and paths as they come, and hands
 * options with a value to setValue, which passes the text to the parser for that kind. Only after
 * the last argument does checkCombination look at the whole, so the order of options does not
 * matter. The first problem found ends the parsing, with its message in error.
 */
#include "options.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "config/yamlvalue.h"
#include "rfc3339.h"
#include "typecodes.h"

namespace orlim::dump {
namespace {

bool parseTimeOption(std::string_view name, const std::string& text,
                     std::optional<std::int64_t>& out, std::string& error) {
  out = tools::parseTime(text);
  if (!out) {
    error = fmt::format(
        "--{}: \"{}\" is not an RFC 3339 time such as 2021-03-15T08:42:17Z or "
        "2021-03-15T09:42:17.5+01:00",
        name, text);
  }
  return out.has_value();
}

bool parseGap(const std::string& text, Options& options, std::string& error) {
  const std::optional<std::int64_t> millis = yaml::parseDurationMillis(text);
  // Zero is refused along with text that can't be read. The unit changes from milliseconds to
  // nanoseconds below, to match the frame times: 500ms is stored as 500,000,000.
  if (!millis || *millis <= 0) {
    error = fmt::format("--gap: \"{}\" is not a duration of 1ms or more, such as 500ms, 2s or 1m",
                        text);
    return false;
  }
  options.gapNanos = *millis * 1'000'000;
  return true;
}

// The one list of options with a value. A name added here also needs a branch in setValue, where
// whatever is left over is taken for --gap.
bool takesValue(std::string_view name) {
  return name == "type" || name == "from" || name == "to" || name == "gap";
}

bool setValue(std::string_view name, const std::string& value, Options& options,
              std::string& error) {
  if (name == "type") {
    // Starts from an empty set, so a second --type replaces the first instead of adding to it.
    options.types.emplace();
    return tools::parseTypeCodes("--type", value, *options.types, error);
  }
  if (name == "from") return parseTimeOption(name, value, options.from, error);
  if (name == "to") return parseTimeOption(name, value, options.to, error);
  return parseGap(value, options, error);
}

// Options that only some modes use.
bool checkCombination(const Options& options, std::string& error) {
  // The checks form one chain, so only the first conflict is reported. Success is read from error
  // being empty, which means it must be empty on entry.
  const bool lists = options.mode == Mode::List || options.mode == Mode::Json;
  if (options.hex && options.mode != Mode::List) {
    error = "--hex goes with --list only (for --json, see --body)";
  } else if (options.body && options.mode != Mode::Json) {
    error = "--body goes with --json";
  } else if (options.gapNanos && options.mode != Mode::Totals) {
    error = "--gap goes with --totals";
  } else if ((options.types || options.timeBound()) && !lists && options.mode != Mode::Totals) {
    error = "--type, --from and --to go with --list, --json and --totals";
  } else if (options.from && options.to && *options.from >= *options.to) {
    error = "--from must be earlier than --to";
  } else if (options.paths.empty()) {
    error = "no dump file or folder given";
  } else {
    int stdinCount = 0;
    // Standard input can be read to its end only once, so a second "-" would have nothing to show.
    for (const std::string& path : options.paths) stdinCount += path == "-";
    if (stdinCount > 1) error = "standard input (-) given more than once";
  }
  return error.empty();
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string_view name = optionsEnd ? std::string_view() : tools::optionName(arg);
    std::optional<std::string> inlineValue;
    // Splits at "=" only for options that take a value; --hex=1 stays in one piece and ends as an
    // unknown option.
    if (const std::size_t eq = name.find('=');
        eq != std::string_view::npos && takesValue(name.substr(0, eq))) {
      inlineValue = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (name == "h" || name == "help") {
      options.help = true;
      // Returns at once, skipping checkCombination, so that --help works without a path.
      return true;
    } else if (name == "version") {
      options.version = true;
      return true;
    } else if (name == "l" || name == "list") {
      options.mode = Mode::List;
    } else if (name == "s" || name == "summary") {
      options.mode = Mode::Summary;
    } else if (name == "c" || name == "check") {
      options.mode = Mode::Check;
    } else if (name == "json") {
      options.mode = Mode::Json;
    } else if (name == "totals") {
      options.mode = Mode::Totals;
    } else if (name == "hex") {
      options.hex = true;
    } else if (name == "body") {
      options.body = true;
    } else if (takesValue(name)) {
      // Without "=" the next argument is the value, whatever it looks like: in "--from --to", the
      // text "--to" is parsed as a time and refused.
      if (!inlineValue && i + 1 >= argc) {
        error = fmt::format("--{} needs a value", name);
        return false;
      }
      if (!setValue(name, inlineValue ? *inlineValue : std::string(argv[++i]), options, error)) {
        return false;
      }
    } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
      error = fmt::format("unknown option {}", arg);
      return false;
    } else {
      options.paths.push_back(arg);
    }
  }
  return checkCombination(options, error);
}

}  // namespace orlim::dump
