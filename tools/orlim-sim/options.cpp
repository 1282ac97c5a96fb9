/*
 * Turns the command line into an Options value, or ends the process with a message. parseOptions()
 * walks the arguments once: optionName() brings the spelling to one form, the option's branch
 * fetches its value through a callback that may take the next argument, and a small parser checks
 * the text and its range. What was given is noted in a Given beside the options, because a default
 * value looks the same as one that was typed. Rules between options are checked after the walk, so
 * the order on the command line does not matter to them.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/fatal.h"
#include "base/version.h"

namespace orlim::sim {

namespace {

// Declared as not returning, which lets callers use a checked value right after the test without a
// further branch.
[[noreturn]] void fail(const std::string& message) {
  failProcess("orlim-sim: " + message + "\nRun orlim-sim --help for the options.");
}

// The whole text has to be digits: from_chars takes no leading space, plus or minus for an
// unsigned type, and the comparison of `end` refuses leftovers as in "12x". A number too large for
// 64 bits comes back as an error in `ec`, so it is refused rather than wrapped.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// The upper limit is applied inside parseUnsigned() and the lower one here, so "--batch 0" parses
// as a number and then fails against its minimum of 1.
std::uint64_t unsignedOption(const std::string& name, const std::string& text, std::uint64_t min,
                             std::uint64_t max) {
  auto value = parseUnsigned(text, max);
  if (!value || *value < min) {
    fail(name + ": \"" + text + "\" is not a whole number from " + std::to_string(min) + " to " +
         std::to_string(max));
  }
  return *value;
}

// strtod also reads "inf" and "nan", and gives infinity for a value such as 1e400; isfinite()
// refuses all three. Fractions and exponents pass, so "0.5" and "1e3" are good rates.
double nonNegativeOption(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
    fail(name + ": \"" + text + "\" is not a number of 0 or more");
  }
  return value;
}

// "14:3,16" becomes {14, 3} and {16, 1}: a missing weight counts as 1. The order of the list is
// kept, since the generator settles ties in favour of the earlier entry. A code listed twice stays
// two entries, each with its own turns.
std::vector<TypeWeight> parseTypes(const std::string& text) {
  std::vector<TypeWeight> types;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto colon = item.find(':');
    // Without a colon, substr(0, npos) is the whole item. An empty item, as after the last comma
    // in "14,", is no number and is refused below.
    const auto code = parseUnsigned(item.substr(0, colon), 255);
    std::optional<std::uint64_t> weight = 1;
    if (colon != std::string_view::npos) weight = parseUnsigned(item.substr(colon + 1), 1000000);
    if (!code || !weight || *weight == 0) {
      fail(
          "--types: \"" + std::string(item) +
          "\" is not a message type (0 to 255), optionally with a weight (CODE:WEIGHT, 1 or more)");
    }
    // Both casts keep the value, as the limits above are 255 and 1000000.
    types.push_back({static_cast<std::uint8_t>(*code), static_cast<unsigned>(*weight)});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return types;
}

// "16-1024" gives 16 and 1024, and "64" gives 64 for both. The split is at the first dash, so
// "1-2-3" leaves "2-3" as the maximum and fails, as do "-5" and "5-" with an empty half.
void parseSize(const std::string& text, Options& options) {
  const auto dash = text.find('-');
  const auto min = parseUnsigned(std::string_view(text).substr(0, dash), 65535);
  const auto max = dash == std::string::npos
                       ? min
                       : parseUnsigned(std::string_view(text).substr(dash + 1), 65535);
  // The order matters beyond the message: the generator hands both values to a
  // uniform_int_distribution, which requires the minimum not to exceed the maximum.
  if (!min || !max || *min > *max) {
    fail("--size: \"" + text + "\" is not a body size N or a range MIN-MAX, from 0 to 65535");
  }
  options.minSize = static_cast<std::uint32_t>(*min);
  options.maxSize = static_cast<std::uint32_t>(*max);
}

}  // namespace

// The raw string is printed as it stands, with its final newline. Its ranges repeat those the
// parsers enforce, such as 1 to 4096 for --batch, so a limit changed in one place has to be
// changed in the other.
std::string usage() {
  return R"(Usage: orlim-sim [options]

A radar simulator: it sends framed radar messages to orlim-proxy (or to any
program that reads them), and prints the frames it receives back (the control
client's requests that the relay writes to the radar) with their type names.

Where to send (one of these; the default is --listen 127.0.0.1:5000):
  --listen ADDR         Listen on ADDR (host:port) as the radar does, and send to
                        the relay when it connects. When the relay's link ends,
                        wait for it to connect again and go on.
  --config FILE         Like --listen, at the radar address (connection.host) of
                        the relay configuration FILE.
  --connect ADDR        Connect to ADDR as a client and send there; retried every
                        second until it succeeds, and again after a lost link.
  --fanout-listen ADDR  Listen on ADDR, wait until --clients clients have
                        connected, then write every frame to each of them in
                        turn: a direct link, without the relay, for reference.
                        Ends when the last client has gone.
  --clients N           The number of clients for --fanout-listen (default 1).

What to send:
  --types LIST          Message types as comma-separated codes from 0 to 255,
                        each optionally weighted as CODE:WEIGHT; the types take
                        turns in proportion to their weights, in a fixed order.
                        Default: 14,16,134,136,138,154,156,158,251, the radar's
                        own messages, one of each in turn.
  --size N|MIN-MAX      Body size in bytes (0 to 65535), fixed, or drawn at
                        random from MIN to MAX for each frame. Default 16-1024.
  --seed N              Seed of the random body sizes (default 1): the same
                        seed gives the same frames.
  --stamp               Put the send time into the first 8 body bytes:
                        CLOCK_MONOTONIC nanoseconds, unsigned 64-bit
                        little-endian (see tools/orlim-sim/stamp.h). A body
                        shorter than 8 bytes carries no stamp.
  --replay FILE|DIR...  Instead of generated frames, send the frames recorded in
                        these dump files (frames back to back), in order and
                        unchanged. Every argument up to the next option is a
                        file, or a folder whose rec-*.eth files are sent in
                        name order, which is the order of recording; a folder
                        without such files is an error. Not combined with
                        --types, --size, --seed, --stamp. Where a dump file
                        has an index (rec-*.idx beside it), its folder's
                        files go in the order of the index's first times.
  --pace rate|recorded  With --replay: "rate" (the default) sends at --rate;
                        "recorded" sends each frame at its recorded time of
                        receipt, counted from the first frame sent, which
                        needs an index: it is an error when no replay file has
                        one. Frames without a time (a file without an index)
                        go out at once after the one before.
  --speed X             With --pace recorded: replay X times as fast as
                        recorded (X > 0; default 1; 2 halves every pause).
  --direction radar|all With --replay: where the index tells the direction,
                        send only what the radar sent ("radar", the default)
                        or the control client's frames too ("all"). Frames
                        without an index record are always sent. For a file
                        without an index a note on standard error says that
                        pace and direction are unknown.

How much and how fast:
  --rate N              Frames per second (default 10; fractions allowed); 0
                        sends as fast as the receiver takes them.
  --batch N             Write up to N frames (1 to 4096) with one send call
                        (default 1: one frame per call): the next frames that
                        are due, back to back; at --rate 0 every call but the
                        last holds N. The frames, their pace and --count are
                        the same for every N.
  --count N             Stop after N frames (default 0: no limit; with --replay
                        the files' end also stops). Without a limit the
                        simulator runs until Ctrl-C (SIGINT) or SIGTERM.
  --summary SECONDS     Print a summary line every SECONDS while sending
                        (default 5; 0: only the final one).
  --print-bytes         Print the bytes of every frame received, after its name.
  --version             Print the version and exit.
  -h, --help            Print this text and exit.

Every option may be written with one dash or two (-rate 0, --rate 0), and a
value may follow an equals sign (--rate=0).

Every generated frame has header bytes 3 to 7 zero, and body byte i (after the
stamp, when there is one) is the frame's number plus i, modulo 256. Lines of
output start with "orlim-sim: ". Exit status: 0 after the last frame, a lost
fan-out or a stop by signal; 2 after an error in the options, a failed listen,
a replay file that cannot be read or a replay folder without dump files.
)";
}

namespace {

// Which options the command line gave, for the checks of what goes together.
struct Given {
  // Counts uses of --listen, --config, --connect and --fanout-listen, so the same one given twice
  // also counts as two.
  int modes = 0;
  // Set by --types, --size, --seed and --stamp, which have no effect on recorded frames.
  bool generatorOption = false;
  bool clients = false;
  // Needed because "--rate 10" leaves the same value in the options as no --rate at all.
  bool rate = false;
  bool speed = false;
  // Set by --pace and --direction; --speed has its own flag, as it depends on the pace and not
  // just on a replay.
  bool replayOption = false;
};

Pace parsePace(const std::string& pace) {
  if (pace != "rate" && pace != "recorded") {
    fail("--pace: \"" + pace + "\" is neither rate nor recorded");
  }
  return pace == "recorded" ? Pace::Recorded : Pace::Rate;
}

// Zero is refused here, unlike in nonNegativeOption(), because the sender divides recorded
// intervals by the speed: at 2, a gap of 1 s becomes 0.5 s.
double parseSpeed(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double speed = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(speed) || speed <= 0) {
    fail(name + ": \"" + text + "\" is not a number greater than 0");
  }
  return speed;
}

ReplayDirection parseDirection(const std::string& direction) {
  if (direction != "radar" && direction != "all") {
    fail("--direction: \"" + direction + "\" is neither radar nor all");
  }
  return direction == "all" ? ReplayDirection::All : ReplayDirection::Radar;
}

// Expects all arguments to have been read. The first broken rule ends the process, so later tests
// may rely on the earlier ones.
void checkCombination(const Options& options, const Given& given) {
  if (given.modes > 1) fail("give only one of --listen, --config, --connect, --fanout-listen");
  // At most one mode option is left at this point, so `mode` is the one that was given and not the
  // last of several.
  if (given.clients && options.mode != Mode::Fanout) fail("--clients goes with --fanout-listen");
  if (!options.replayFiles.empty() && given.generatorOption) {
    fail(
        "--replay sends recorded frames unchanged: it does not go with --types, --size, "
        "--seed or --stamp");
  }
  if (given.replayOption && options.replayFiles.empty()) {
    fail("--pace and --direction go with --replay");
  }
  // With --pace recorded on the command line, the test before this one has already made sure that
  // there are files to replay.
  if (given.speed && options.pace != Pace::Recorded) fail("--speed goes with --pace recorded");
  // The sender does not look at the rate when it follows recorded times, so a --rate would
  // otherwise be ignored without a word.
  if (given.rate && options.pace == Pace::Recorded) {
    fail("--rate does not go with --pace recorded, which takes the recorded times");
  }
}

// One dash or two alike: -rate 0, --rate=0. The name takes two dashes from
// here on, in matching and in messages; a value after "=" goes to `inlineValue`.
std::string optionName(const std::string& arg, std::optional<std::string>& inlineValue) {
  std::string name = arg;
  inlineValue.reset();
  // "-rate=0" becomes "--rate" with the inline value "0", and "-h" becomes "--h". A lone "-" and a
  // word without a dash stay as they are, even with an equals sign in them.
  if (name.size() > 1 && name[0] == '-') {
    if (name.rfind("--", 0) != 0) name.insert(0, "-");
    // The split is at the first equals sign, so the value may contain more of them. "--rate="
    // yields an empty inline value, which is not the same as none.
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
  }
  return name;
}

// The options that make or shape generated frames, and the program's mode;
// false for a name that is not one of them.
template <typename Value, typename Flag>
bool generatorOption(const std::string& name, Options& options, Given& given, Value value,
                     Flag flag) {
  // value() may use up the next argument, so it is called only in the branch that matches, and
  // once. The callbacks are copied in, but they hold references, so the caller's position in the
  // arguments still moves.
  if (name == "--listen" || name == "--connect" || name == "--fanout-listen") {
    options.mode = name == "--listen"    ? Mode::Listen
                   : name == "--connect" ? Mode::Connect
                                         : Mode::Fanout;
    options.address = value();
    ++given.modes;
  } else if (name == "--config") {
    // Listens like --listen, but run() takes the address from this file instead of from
    // options.address.
    options.mode = Mode::Listen;
    options.configFile = value();
    ++given.modes;
  } else if (name == "--clients") {
    options.clients = static_cast<unsigned>(unsignedOption(name, value(), 1, 100000));
    given.clients = true;
  } else if (name == "--types") {
    options.types = parseTypes(value());
    given.generatorOption = true;
  } else if (name == "--size") {
    parseSize(value(), options);
    given.generatorOption = true;
  } else if (name == "--seed") {
    options.seed = unsignedOption(name, value(), 0, UINT64_MAX);
    given.generatorOption = true;
  } else if (name == "--stamp") {
    // Called first, so that "--stamp=1" is refused instead of being read as a plain --stamp.
    flag();
    options.stamp = true;
    given.generatorOption = true;
  } else {
    // Neither callback has run here, so the caller can go on comparing the name with nothing used
    // up.
    return false;
  }
  return true;
}

}  // namespace

// Arguments are handled from left to right. A repeated single-valued option keeps its last value,
// while --replay adds to its list. --help and --version exit on the spot, so an error before them
// is still reported and anything after them is not looked at.
Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  Given given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> inlineValue;
    const std::string name = optionName(args[i], inlineValue);
    // The inline value comes first; otherwise the next argument is taken and `i` moves onto it, so
    // the loop's own step then passes it. A leading dash does not stop this: in "--rate -5" the
    // "-5" reaches the number check, which reports it.
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) fail(name + " needs a value");
      return args[++i];
    };
    auto flag = [&] {
      if (inlineValue) fail(name + " takes no value");
    };
    // "-h" arrives as "--h", since optionName() has already added the second dash.
    if (name == "--h" || name == "--help") {
      std::fputs(usage().c_str(), stdout);
      std::exit(0);
    } else if (name == "--version") {
      flag();
      std::printf("orlim-sim %s\n", orlim::GitVersion);
      std::exit(0);
    } else if (generatorOption(name, options, given, value, flag)) {
      continue;
    } else if (name == "--replay") {
      if (inlineValue) options.replayFiles.push_back(*inlineValue);
      // Takes arguments up to one that starts with a dash: "--replay=a b --count 5" lists a and b,
      // then goes on with --count. A path that itself starts with a dash can be given after the
      // equals sign.
      while (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0) {
        options.replayFiles.push_back(args[++i]);
      }
      if (options.replayFiles.empty()) fail("--replay needs at least one file");
    } else if (name == "--pace") {
      options.pace = parsePace(value());
      given.replayOption = true;
    } else if (name == "--speed") {
      options.speed = parseSpeed(name, value());
      given.speed = true;
    } else if (name == "--direction") {
      options.direction = parseDirection(value());
      given.replayOption = true;
    } else if (name == "--rate") {
      options.rate = nonNegativeOption(name, value());
      given.rate = true;
    } else if (name == "--batch") {
      // The minimum of 1 fits the sender, whose gather() puts the pending frame into the batch
      // before it looks at this limit.
      options.batch = static_cast<unsigned>(unsignedOption(name, value(), 1, 4096));
    } else if (name == "--count") {
      // 0 is allowed and stands for no limit: the sender tests the count only when it is above 0.
      options.count = unsignedOption(name, value(), 0, UINT64_MAX);
    } else if (name == "--summary") {
      options.summarySeconds = nonNegativeOption(name, value());
    } else if (name == "--print-bytes") {
      flag();
      options.printBytes = true;
    } else if (name.rfind('-', 0) == 0) {
      // Shows the argument as it was typed, with one dash or two; no branch has called value(), so
      // `i` still points at it.
      fail("unknown option " + args[i]);
    } else {
      // Reached by a word that no option claimed, such as the 6 in "--rate 5 6".
      fail("unexpected argument \"" + name + "\"");
    }
  }
  checkCombination(options, given);
  return options;
}

}  // namespace orlim::sim
