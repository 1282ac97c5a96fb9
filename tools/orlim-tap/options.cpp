/*
 * Turns the command line into an Options value in two stages: each argument is parsed and stored
 * as it is met, then the finished set is tested for settings that are missing or contradict each
 * other. The first failure ends the work with false and a one-line message in error, and options
 * may by then hold the settings read before it. A request for help or the version ends parsing at
 * once with true and skips the second stage. When an option is repeated, the later value replaces
 * the earlier one.
 */
#include "options.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/natsurl.h"
#include "config/yamlvalue.h"
#include "rfc3339.h"
#include "typecodes.h"

namespace orlim::tap {

// Printed verbatim and kept by hand: an option added to takesValue or parseOptions must be added
// here too. The exit statuses listed are the ones run() returns.
const char* const kHelp =
    R"(Usage: orlim-tap -nats URL (-listen HOST:PORT | -dump FOLDER) [OPTION]...

Subscribes to the frames that orlim-proxy publishes to NATS and serves them on
a local TCP port with the relay's own framing, as a broadcast port does (the
frames from the radar, to any number of clients), or records them in dump
files as the relay does (the frames of both directions). Runs until SIGINT or
SIGTERM.

Options (with one dash or two: -nats, --nats):
  -nats URL[,URL...]  the NATS servers (nats://host:port)
  -listen HOST:PORT   serve the radar's frames on this port
  -dump FOLDER        write dump files into FOLDER instead
  -subject PREFIX     the relay's nats.subject (default orlim)
  -types CODE[,CODE...]
                      only frames of these type codes (0 to 255)
  -stream NAME        read the JetStream stream NAME with an ordered consumer
                      rather than a plain subscription; new frames only,
                      unless -from or -seq says where to start
  -from TIME          with -stream: from the frames stored at TIME or later
                      (RFC 3339: 2021-03-15T08:42:17Z, 2021-03-15T09:42:17.5+01:00)
  -seq N              with -stream: from the stream's sequence N (1: the start)
  -rotate DURATION    with -dump: begin a new file after DURATION (such as 1h)
  -index              with -dump: keep an index beside each dump file
  -credentials FILE   a NATS credentials file
  -tls CAFILE         connect with TLS, the servers checked against CAFILE
  -h, --help          show this text and exit
  -version            show the version and exit

A subscription that fails is tried again every second. Exit status: 0 after
SIGINT or SIGTERM, 1 for connection settings that can never work, 2 for a
usage error.
)";

namespace {

bool parseSeq(const std::string& text, Options& options, std::string& error) {
  std::uint64_t value = 0;
  // from_chars skips no spaces and takes no sign, so " 5", "+5" and "-5" fail. "12x" parses as 12
  // but leaves end at the x, and 18446744073709551616, one past the 64-bit range, sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    error = fmt::format("-seq: \"{}\" is not a stream sequence of 1 or more", text);
    return false;
  }
  options.seq = value;
  return true;
}

// Decides both whether "=" splits an argument and whether the next argument is consumed. Each name
// here needs its own case in setValue, where an unmatched name ends up in options.tls.
bool takesValue(std::string_view name) {
  return name == "nats" || name == "listen" || name == "dump" || name == "subject" ||
         name == "types" || name == "stream" || name == "from" || name == "seq" ||
         name == "rotate" || name == "credentials" || name == "tls";
}

bool setValue(std::string_view name, const std::string& value, Options& options,
              std::string& error) {
  // emplace starts a fresh value, so a second -types replaces the first list rather than adding to
  // it.
  if (name == "types")
    return tools::parseTypeCodes("-types", value, options.types.emplace(), error);
  if (name == "seq") return parseSeq(value, options, error);
  if (name == "from") {
    options.from = tools::parseTime(value);
    if (!options.from) {
      error = fmt::format(
          "-from: \"{}\" is not an RFC 3339 time such as 2021-03-15T08:42:17Z or "
          "2021-03-15T09:42:17.5+01:00",
          value);
    }
    return options.from.has_value();
  }
  if (name == "rotate") {
    const std::optional<std::int64_t> millis = yaml::parseDurationMillis(value);
    if (!millis || *millis <= 0) {
      error = fmt::format("-rotate: \"{}\" is not a duration such as 10m or 1h", value);
      return false;
    }
    options.rotate = *millis;
    return true;
  }
  // checkCombination reads an empty string as "not given", so "-listen=" is refused here, where
  // the message can still name the option.
  if (value.empty()) {
    error = fmt::format("-{} needs a value that is not empty", name);
    return false;
  }
  std::string* field = name == "nats"          ? &options.nats
                       : name == "listen"      ? &options.listen
                       : name == "dump"        ? &options.dump
                       : name == "subject"     ? &options.subject
                       : name == "stream"      ? &options.stream
                       : name == "credentials" ? &options.credentials
                                               : &options.tls;
  *field = value;
  return true;
}

// Reports only the first rule broken. The result is read from error itself, so error must be empty
// on entry.
bool checkCombination(const Options& options, std::string& error) {
  if (options.nats.empty()) {
    error = "-nats URL is required";
  } else if (const std::string bad = natsUrlsError(options.nats); !bad.empty()) {
    error = "-nats: " + bad;
  } else if (options.listen.empty() == options.dump.empty()) {
    // The two are equally empty when both were given or neither was.
    error = "give one of -listen HOST:PORT and -dump FOLDER";
  } else if ((options.from || options.seq) && options.stream.empty()) {
    error = "-from and -seq go with -stream";
  } else if (options.from && options.seq) {
    error = "give -from or -seq, not both";
  } else if ((options.rotate > 0 || options.index) && options.dump.empty()) {
    error = "-rotate and -index go with -dump";
  } else if (options.subject.find_first_of("*> \t") != std::string::npos) {
    error = fmt::format("-subject: \"{}\" holds a wildcard or a space", options.subject);
  }
  return error.empty();
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string_view name = tools::optionName(arg);
    std::optional<std::string> inlineValue;
    if (const std::size_t eq = name.find('=');
        eq != std::string_view::npos && takesValue(name.substr(0, eq))) {
      // Copied out before name is shortened. The split is at the first "=", so "-tls=a=b" gives
      // "a=b", while "-index=1" stays whole and is rejected as unknown.
      inlineValue = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      options.help = true;
      return true;
    } else if (name == "version") {
      options.version = true;
      return true;
    } else if (name == "index") {
      options.index = true;
    } else if (takesValue(name)) {
      if (!inlineValue && i + 1 >= argc) {
        error = fmt::format("-{} needs a value", name);
        return false;
      }
      // i advances only when there is no inline value. The next argument is taken whatever it
      // looks like: "-dump -index" records into a folder named "-index".
      if (!setValue(name, inlineValue ? *inlineValue : std::string(argv[++i]), options, error)) {
        return false;
      }
    } else if (!name.empty()) {
      error = fmt::format("unknown option {}", arg);
      return false;
    } else {
      error = fmt::format("unexpected argument \"{}\"", arg);
      return false;
    }
  }
  // Checked after the loop so that order is free: "-seq 5 -stream X" is as good as the reverse.
  return checkCombination(options, error);
}

}  // namespace orlim::tap
