// orlim-bench: throughput, latency, CPU and memory of the relay, measured
// against the simulator's direct fan-out and against `ncat --broker`, on this
// machine and in one run. Prints a table and writes the same figures as JSON.
//
// Every scenario uses the real programs built beside this one: orlim-proxy
// with a configuration of its own (one broadcast port with filter "*", dump
// recording into a temporary folder, logs at info level), orlim-sim as the
// radar, and real TCP clients in this process that check every frame.

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "metricscost.h"
#include "natsflow.h"
#include "replaypace.h"
#include "report.h"
#include "retentioncost.h"
#include "runs.h"
#include "slow.h"
#include "status.h"
#include "versus.h"
#include "workdir.h"

namespace orlim::bench {
namespace {

using tools::installCleanupHandler;
using tools::interrupted;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A rate above 0 paces a phase; the full-speed phases carry rate 0 in its place.
constexpr double kModerateRate = 10000;  // frames per second
// The two constants and the scale give the phase's frame count: 10,000 x 1.5 = 15,000 frames at
// scale 1, and 1,500 with --quick. Raising either one lengthens the count in proportion.
constexpr double kRateSeconds = 1.5;     // length of the moderate-rate phase
// Full speed on a shared machine swings from one run to the next: it is run
// this many times in a row and the run with the median frame rate is shown.
constexpr std::size_t kFullSpeedRuns = 3;

// One line of the main table's plan. It is filled by position, as {body, clients, control}, so the
// order of the fields matters to allScenarios() and runScenarioGroup().
struct Scenario {
  std::size_t bodyBytes;
  int clients;
  // A control client is connected besides the broadcast clients. The direct and ncat references
  // are taken with this off, whatever the scenario says.
  bool control;
};

// The frames of a full-speed phase: about the same few seconds for every body
// size on an ordinary machine.
std::uint64_t fullSpeedFrames(std::size_t bodyBytes) {
  // The frame count falls as the body grows, so that big bodies do not take much longer: 200,000 x
  // 64 B is about 13 MB per client, 100,000 x 1 KiB about 102 MB and 15,000 x 16 KiB about 246 MB.
  // The limits are inclusive: 1,024 bytes still gets 100,000 frames.
  if (bodyBytes <= 64) return 200'000;
  if (bodyBytes <= 1024) return 100'000;
  return 15'000;
}

// Every body size with 1 and 8 clients, each without and with a control
// client, in that order: the two of a pair share their references.
std::vector<Scenario> allScenarios() {
  // 3 sizes x 2 client counts x 2 control settings make 12 entries. The control loop has to stay
  // innermost and keep two values: run() walks the list in steps of two and takes entries i and i
  // + 1 as one pair with the same size and client count.
  std::vector<Scenario> scenarios;
  for (std::size_t body : {64, 1024, 16384}) {
    for (int clients : {1, 8}) {
      for (bool control : {false, true}) scenarios.push_back({body, clients, control});
    }
  }
  return scenarios;
}

// Whole multiples of 1,024 are written in KiB and anything else in bytes: 16384 gives "16KiB", 64
// gives "64B" and 1536 would give "1536B".
std::string sizeName(std::size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{}KiB", bytes / 1024);
  return fmt::format("{}B", bytes);
}

// Gives for example "1KiB/8c" or "1KiB/8c+ctl". The name is what --only is matched against, what
// the table and the JSON rows carry, and, through slug(), the name of the work folder; a change
// here changes all of them.
std::string scenarioName(const Scenario& s) {
  return fmt::format("{}/{}c{}", sizeName(s.bodyBytes), s.clients, s.control ? "+ctl" : "");
}

// The defaults are those of a run without arguments, except for `json`, which parseOptions() sets
// because it depends on where the program lies.
struct Options {
  double scale = 1;  // share of the frames of every phase
  // Left empty it selects everything, since an empty text is found in any name.
  std::string only;  // run only scenarios whose name contains this
  fs::path json;
  // Program and arguments, one word per element; empty unless --wrap was given.
  std::vector<std::string> wrap;  // runs the relay, e.g. under a profiler
  bool status = false;            // the status service's benchmark instead
  bool keep = false;              // leave the work folder behind
};

// Goes to standard output when asked for and to standard error after an unknown option. The text
// is written with fputs, not printf, so the "%p" in the --wrap example comes out as it stands.
void usage(std::FILE* out) {
  std::fputs(
      R"(Usage: orlim-bench [options]

Measures orlim-proxy (built beside this program) with orlim-sim as the radar
and real TCP clients: for frame bodies of 64 B, 1 KiB and 16 KiB, with 1 and 8
clients on one broadcast port (filter "*"), without and with a control client,
dump recording on. Each scenario runs at 10,000 frames/s, then three times at
full speed, of which the run with the median frame rate is shown.
For comparison, the same clients also receive straight from the simulator
(direct fan-out, the ratio's reference) and through `ncat --broker`.

Then the cost of the metrics endpoint (names metrics/...): 64 B bodies to 1
client and 1 KiB bodies to 8 clients, each at 10,000 frames/s and at full
speed, in five pairs of runs without the `metrics` key and with it while
/metrics is asked for every second, the order alternating from pair to pair;
and in the same way the cost of the dump files' index (names index/...),
without and with `dump.index: true`, and the cost of the NATS output (names
nats/...), without `nats` and with every frame published to a JetStream stream
of a nats-server on loopback (started for the scenario). Then the NATS output
from the far side (names nats/tap/..., nats/jetstream/...): the latency from
the radar to a client of orlim-tap at 1,000 frames/s, and the frames per
second the stream acknowledges with the radar at full speed.

Then the slow-consumer scenarios (names slow/...): 10 clients read 1 KiB
frames while one more lags, each run first without it (the reference):
  slow/stalled    it never reads; sendTimeout 500ms, maxBacklog 1GiB; full
                  speed, three runs
  slow/stalled4M/max  the same with the default backlog limit (sendTimeout
                  alone), full speed, three runs
  slow/stalled4M  the same at 10,000 frames/s
  slow/reader     it reads 100 kB/s; sendTimeout 500ms, the default backlog;
                  10,000 frames/s
  slow/frozen     it never reads, no limits: the port waits for it until it
                  leaves, 3 s after its first frame; full speed

Then what a large retention run costs (names retention/...): 8 clients read
1 KiB frames at 2,000 frames/s while the dump file rotates every second; in
one run of each of five pairs the folder holds 20,000 dump files a month old,
which `dump.maxAge: 24h` removes at the first rotation, in the middle of the
stream; the medians of the clients' p99 and worst latency, without and with.

Then the replay pace (names replay/...): a recording of about 250 frames at
irregular gaps over 3 s, with its index, replayed by orlim-sim --pace recorded
at speed 1 and 2 to a receiver that stamps each frame's arrival: how late each
frame came against its recorded offset from the first (always the same few
seconds, --quick and --scale leave it as it is).

Then the relay against ncat --broker (names vs/...), each program run five
times in turns, the order swapped from pair to pair, medians with the lowest
and highest run: 1 KiB bodies to 8 clients at full speed with the simulator
writing up to 64 frames per send call (vs/1KiB/8c/batch) and one frame per
call (vs/1KiB/8c/frame): frame rates and CPU per frame of both; and at 10,000
frames/s with 1 KiB and 16 KiB bodies (vs/.../p99): latencies of both.

Then the relay's cost per client (names scale/...): 256 B bodies to 1, 8, 64,
512 and 1,000 clients, at 2,000 frames/s (latencies) and three times at full
speed (frame rate, CPU per frame and per client-frame), the idle CPU with the
most clients connected.

Prints a table on standard output and writes the figures as a JSON list.

Options:
  --quick        a tenth of the frames in every phase: a quick look, not figures
                 (the slow-consumer phases keep at least a second's worth)
  --scale X      X times the frames of every phase (longer runs, or profiling)
  --only TEXT    only the scenarios whose name contains TEXT (e.g. 1KiB/8c,
                 slow for the slow-consumer scenarios alone, metrics for
                 the metrics endpoint's cost alone, index for the dump
                 index's cost alone, nats for the NATS output's cost and flows,
                 replay for the replay pace alone, vs for the comparison
                 with ncat alone, or scale for the cost per client alone)
  --json PATH    where the JSON goes (default: bench.json beside this program)
  --keep         leave the work folder (configurations, logs) behind, and say
                 where it is
  --wrap CMD     run the relay under CMD, words split at blanks (for example
                 "valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p");
                 its figures are then the profiler's, not the relay's
  --status       the status service's benchmark (with --quick: 50,000 files
                 at most)
  -h, --help     this text

With --status it measures the status service instead: "/info" latency with
0, 10,000 and 500,000 files in the dump folder (one request after the other,
and four at once), "/version" latency while "/info" requests keep the folder
walk busy, and a fresh "/info" among 500 connections that send nothing.

Exit status: 0 when every figure was measured, 1 when some part failed (its
row says why), 2 on a bad option.
)",
      out);
}

// Ends the process itself on --help (status 0) and on a bad option (status 2). run() calls it
// before there is a work folder or a child process, so an exit from here leaves nothing behind.
// When an option is repeated the last value counts, except for --wrap, which adds up.
Options parseOptions(int argc, char** argv, const fs::path& buildDir) {
  Options options;
  options.json = buildDir / "bench.json";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Fetches the argument after the current option and moves `i` onto it, so that the loop does
    // not read it again as an option. Whatever follows is taken: in "--only --quick" the text to
    // look for is "--quick".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orlim-bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--status") {
      options.status = true;
    } else if (arg == "--quick") {
      // Shares its field with --scale, so the later of the two on the command line wins.
      options.scale = 0.1;
    } else if (arg == "--scale") {
      const std::string text = value();
      char* end = nullptr;
      // strtod leaves `end` at the first character it could not use, which shows up trailing text:
      // for "2x" it stops at the "x", for "2.5" at the closing zero byte.
      options.scale = std::strtod(text.c_str(), &end);
      // Written as !(scale > 0) and not as scale <= 0 so that "nan", for which any such comparison
      // is false, is refused too. The upper limit of 1,000 also keeps out "inf", which could not
      // be turned into a frame count.
      if (text.empty() || *end != '\0' || !(options.scale > 0) || options.scale > 1000) {
        std::fprintf(stderr, "orlim-bench: --scale: \"%s\" is not a number above 0\n",
                     text.c_str());
        std::exit(2);
      }
    } else if (arg == "--only") {
      options.only = value();
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--json") {
      options.json = value();
    } else if (arg == "--wrap") {
      // The words are split at white space alone; quotes have no meaning here, so an argument that
      // holds a blank cannot be given. A second --wrap appends its words to those of the first.
      std::istringstream words(value());
      std::string word;
      while (words >> word) options.wrap.push_back(word);
    } else {
      std::fprintf(stderr, "orlim-bench: unknown option %s\n", arg.c_str());
      usage(stderr);
      std::exit(2);
    }
  }
  return options;
}

// Walks PATH in order and gives the first entry where `name` may be executed, or an empty path
// when there is none. It expects a bare name; run() looks for a slash before it asks for the
// wrapper.
fs::path findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With no PATH in the environment the two usual system folders are searched.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, as between the colons of "/usr/bin::/bin", stands for the current folder, as
    // it does in a shell.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Reads the value of a "key : value" line as /proc files write them: for "model name\t: Some CPU"
// it gives "Some CPU". The first match is enough, since /proc/cpuinfo repeats its keys for each
// processor. A file that cannot be opened, or one without the key, gives "unknown".
std::string firstLineWith(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 compares at the start of the line only, so a key further along in a
    // line does not count.
    if (line.rfind(key, 0) == 0) {
      // A matching line without a colon is returned whole. Otherwise the blanks and tabs after the
      // first colon are skipped; later colons stay part of the value.
      const auto colon = line.find(':');
      return colon == std::string::npos ? line
                                        : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes. They are
// printed at the start and at the end of a run, to show how busy the machine was around the
// figures.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string machine() {
  // Zeroed first, so that the release is an empty text and not garbage if uname fails.
  utsname u{};
  ::uname(&u);
  // Counts the processors that are online now, not those the machine could have.
  return fmt::format("{}, {} CPUs, {} memory, Linux {}",
                     firstLineWith("/proc/cpuinfo", "model name"), ::sysconf(_SC_NPROCESSORS_ONLN),
                     firstLineWith("/proc/meminfo", "MemTotal"), u.release);
}

// The phases that make one row of the table: the moderate-rate phase alone,
// or the full-speed runs.
struct RowPhases {
  // The rate the row shows; 0 marks the full-speed row.
  double rate;
  // `first` and `count` index the results, which are expected in the order of the phases asked
  // for: {0, 1} is the moderate phase and {1, 3} the three full-speed runs after it.
  std::size_t first;
  std::size_t count;
};

// Of `count` phases from `first`, the one with the median frame rate (a phase
// without a figure counts as the slowest). Every error of those phases is
// added to `error`.
const PhaseResult& medianOf(const std::vector<PhaseResult>& results, const RowPhases& row,
                            std::string& error) {
  // Pointers are sorted so that the results stay where they are. The reference returned points
  // into `results`, which therefore has to outlive its use; the results themselves keep their
  // phase order, which the memory figure relies on.
  std::vector<const PhaseResult*> runs;
  // The second bound covers a program that delivered fewer results than phases were asked for.
  for (std::size_t k = row.first; k < row.first + row.count && k < results.size(); ++k) {
    runs.push_back(&results[k]);
    // An error text that `error` already contains is not added again: three runs that fail in the
    // same way give one message, not three.
    if (results[k].error.empty() || error.find(results[k].error) != std::string::npos) continue;
    if (!error.empty()) error += "; ";
    error += results[k].error;
  }
  // Static because a reference to it is returned. It is what a row gets when there is no result at
  // all: no figures, and no error added here.
  static const PhaseResult kNone{};
  if (runs.empty()) return kNone;
  // A run without a rate sorts as -1, below any real one. With 900, none and 1,000 the order is
  // none, 900, 1,000 and the 900 run is shown; with two of three runs missing the middle one has
  // no rate, and the row shows none.
  std::sort(runs.begin(), runs.end(), [](const PhaseResult* a, const PhaseResult* b) {
    return a->delivery.framesPerSecond.value_or(-1) < b->delivery.framesPerSecond.value_or(-1);
  });
  // The middle of an odd number of runs; of two it is the faster one, and a single run is its own
  // median.
  return *runs[runs.size() / 2];
}

// Makes a scenario's name fit for one folder: "1KiB/8c+ctl" becomes "1KiB-8c-ctl". A slash left in
// would ask for a folder within a folder.
std::string slug(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '+') c = '-';
  }
  return name;
}

void printLegend(const std::optional<Idle>& idle) {
  std::printf(
      "\nfps/cl, MB/s/cl: what the slowest client received (every frame, checked whole "
      "and in order)\np50us .. max_us: simulator's send stamp to client receipt; "
      "cpu/Mfr: relay CPU seconds per million frames; RSS: relay peak MiB\n"
      "direct: the simulator's own fan-out to the same clients; ratio = fps/cl / direct; "
      "ncat, ncat99: ncat --broker's fps/cl and p99us\n");
  // The idle figures exist only when the 1 KiB scenario with 8 clients and a control client was
  // among those run; with --only they may be absent, and the line is left out.
  if (idle) {
    std::printf(
        "idle: %.2f s of relay CPU in %.1f s with the radar linked and every client "
        "connected, no frames\n",
        idle->cpuSeconds, idle->seconds);
  }
}

// Follows the slow-consumer table and needs its rows: after the fixed text it lists the relay
// settings and the number of runs of each scenario. The text goes through printf, so a percent
// sign in it has to be doubled.
void printSlowLegend(const std::vector<SlowRow>& rows) {
  std::printf(
      "\nslow/...: 10 clients read 1 KiB frames while one more lags; fps/cl, p50us .. max_us: "
      "those 10 (every frame\nchecked) with the lagging client connected; ref, ref99: the same "
      "without it; share = fps/cl / ref\nlag_fps: the slowest of the 10 from the laggard's "
      "first frame to its drop (slow/frozen: from 1 s after it\nto its leaving); lag%%: that "
      "over their rate in the same stretch of the phase without it\ndrop_s: its first frame "
      "to its drop, the longest of the runs; end: how it went (timeout, backlog: the\nreason "
      "in the relay's warning; left: not dropped, it left by itself); lost: frames the 10 "
      "missed\nRSS: relay peak MiB; figures of the run with the median rate, lag_fps and lag%% "
      "the medians\n");
  for (const SlowRow& r : rows) {
    std::printf("%s: %s, %zu run%s\n", r.name.c_str(), r.keys.c_str(), r.runs,
                r.runs == 1 ? "" : "s");
  }
}

void printMetricsLegend() {
  std::printf(
      "\nmetrics/...: the relay without the metrics endpoint (off) and with it while /metrics "
      "is asked for every\nsecond (on); each run a relay of its own, in pairs of one off and "
      "one on run, the order alternating\nfps_off, fps_on: median fps/cl of the runs; on/off: "
      "their ratio; pairs: the lowest and highest on/off\nof a pair; cpu_off, cpu_on: median "
      "relay CPU seconds per million frames; scrapes: /metrics replies\n(status 200, read "
      "whole) during the on runs' phases of the row; ms/scr: relay CPU milliseconds per "
      "scrape,\n200 scrapes in a row after each on run's phases (median)\nindex/...: the same "
      "without and with dump.index: true (no scrapes)\nnats/...: the same "
      "without nats and with nats.url and nats.stream (a nats-server -js on loopback)\n");
}

// Runs the metrics comparison, its rows printed as soon as each scenario is
// measured, in a table of its own (after a blank line when `afterTable`).
std::vector<MetricsRow> runMetricsRows(const Programs& programs, const WorkDir& work,
                                       const std::vector<MetricsScenario>& scenarios, double scale,
                                       bool afterTable) {
  // The rows measured so far are returned also when the run is interrupted, so they have been
  // printed but their table gets no legend.
  std::vector<MetricsRow> rows;
  // With nothing selected not even the header is printed; run() can then call this without asking
  // first, and later tables know from the empty result that no blank line is due for it.
  if (scenarios.empty() || interrupted()) return rows;
  std::printf("%s%s", afterTable ? "\n" : "", metricsTableHeader().c_str());
  // Standard output is buffered when it goes to a file or a pipe, while the progress lines go to
  // standard error; the flush shows the header before the long measurement starts.
  std::fflush(stdout);
  for (const MetricsScenario& s : scenarios) {
    if (interrupted()) return rows;
    std::fprintf(stderr, "orlim-bench: %s\n", s.name.c_str());
    // One scenario gives several rows here, unlike the flows, replays and slow consumers below,
    // which give one each. All its runs share the one work folder named after it.
    for (MetricsRow& row : runMetricsCost(programs, work.sub(slug(s.name)), s, scale)) {
      std::printf("%s", metricsTableLine(row).c_str());
      // Moved only after it was printed; the line above still needs its contents.
      rows.push_back(std::move(row));
    }
    std::fflush(stdout);
  }
  // The test is repeated because an interruption during the last scenario ends the loop in the
  // normal way.
  if (!interrupted()) printMetricsLegend();
  return rows;
}

void printNatsFlowLegend() {
  std::printf(
      "\nnats/tap/...: orlim-sim -> relay -> nats-server (stream BENCH) -> orlim-tap -listen -> "
      "one client;\np50us .. max_us: the simulator's send stamp to that client's receipt\n"
      "nats/jetstream/...: the radar at full speed to the relay publishing to the stream, one "
      "broadcast client;\nacked/s: frames the stream acknowledged per second, from the first "
      "frame's relay to the last\nacknowledgement; acked: how many; dropped: frames the output "
      "dropped (window of unacknowledged\npublishes or its queue full)\n");
}

// Runs the flows through NATS, each row printed as soon as it is measured, in
// a table of its own (after a blank line when `afterTable`).
std::vector<NatsFlowRow> runNatsFlowRows(const Programs& programs, const WorkDir& work,
                                         const std::vector<NatsFlowScenario>& scenarios,
                                         double scale, bool afterTable) {
  std::vector<NatsFlowRow> rows;
  if (scenarios.empty() || interrupted()) return rows;
  std::printf("%s%s", afterTable ? "\n" : "", natsFlowTableHeader().c_str());
  std::fflush(stdout);
  for (const NatsFlowScenario& s : scenarios) {
    // Checked before each scenario, so an interruption stops the table between two of them and not
    // only at its end.
    if (interrupted()) return rows;
    std::fprintf(stderr, "orlim-bench: %s\n", s.name.c_str());
    // Measured in full before anything of the row is printed; the progress line above is what
    // shows that work is going on.
    NatsFlowRow row = runNatsFlow(programs, work.sub(slug(s.name)), s, scale);
    std::printf("%s", natsFlowTableLine(row).c_str());
    std::fflush(stdout);
    rows.push_back(std::move(row));
  }
  if (!interrupted()) printNatsFlowLegend();
  return rows;
}

void printReplayLegend() {
  std::printf(
      "\nreplay/...: orlim-sim --replay --pace recorded (--speed 2 for x2) of a recording of "
      "64 B frames at irregular\ngaps over 3 s, to one receiver that stamps each frame with a "
      "blocking read; frames: received whole and\nin order; p50ms .. min_ms: each frame's "
      "arrival after the first frame's, less its recorded offset from\nthe first divided by "
      "the speed; early: frames that came before that offset counted from a moment\nbefore "
      "the link was made (sent too early: must be 0); in10ms: frames within 10 ms of their "
      "offset;\ntook_s: the first frame's arrival to the last one's\n");
}

// Replays the recording at each speed, each row printed as soon as it is
// measured, in a table of its own (after a blank line when `afterTable`).
std::vector<ReplayRow> runReplayRows(const Programs& programs, const WorkDir& work,
                                     const std::vector<ReplayScenario>& scenarios,
                                     bool afterTable) {
  std::vector<ReplayRow> rows;
  if (scenarios.empty() || interrupted()) return rows;
  std::printf("%s%s", afterTable ? "\n" : "", replayTableHeader().c_str());
  std::fflush(stdout);
  for (const ReplayScenario& s : scenarios) {
    if (interrupted()) return rows;
    std::fprintf(stderr, "orlim-bench: %s\n", s.name.c_str());
    // Takes no scale, unlike the other measurements: the recording's length in time is what is
    // being tested, so there are no frames to add or leave out.
    ReplayRow row = runReplayPace(programs, work.sub(slug(s.name)), s);
    std::printf("%s", replayTableLine(row).c_str());
    std::fflush(stdout);
    rows.push_back(std::move(row));
  }
  if (!interrupted()) printReplayLegend();
  return rows;
}

// Runs the slow-consumer scenarios, each row printed as soon as it is
// measured, in a table of its own (after a blank line when `afterTable`).
std::vector<SlowRow> runSlowRows(const Programs& programs, const WorkDir& work,
                                 const std::vector<SlowScenario>& scenarios, double scale,
                                 bool afterTable) {
  std::vector<SlowRow> rows;
  if (scenarios.empty() || interrupted()) return rows;
  std::printf("%s%s", afterTable ? "\n" : "", slowTableHeader().c_str());
  std::fflush(stdout);
  for (const SlowScenario& s : scenarios) {
    if (interrupted()) return rows;
    std::fprintf(stderr, "orlim-bench: %s\n", s.name.c_str());
    // Kept in a variable because its dump files are removed after the run.
    const fs::path dir = work.sub(slug(s.name));
    SlowRow row = runSlow(programs, dir, s, scale);
    // With an error code a folder that is missing or cannot be removed does not throw and end the
    // benchmark. The dumps go after each scenario, also with --keep, so the disk has to hold those
    // of one scenario at a time; the rest of the folder is left alone.
    std::error_code ec;
    fs::remove_all(dir / "dumps", ec);
    std::printf("%s", slowTableLine(row).c_str());
    std::fflush(stdout);
    rows.push_back(std::move(row));
  }
  printSlowLegend(rows);
  return rows;
}

// A thousand clients take a thousand descriptors here and in the relay, which
// inherits the limit: the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
  // Limits pass to child processes when they are started, so this has to run before the first one;
  // run() calls it right after reading the options.
  rlimit limit{};
  // Nothing to do when the soft limit is at the hard one already; without privileges it cannot go
  // higher.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A failure is reported but does not stop the run, since scenarios with few clients do not need
  // the higher limit.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("orlim-bench: setrlimit");
}

// One group of the main table: the references (direct and ncat --broker),
// measured once, then the relay in each scenario of the group; its rows are
// printed and kept. True when a row holds an error.
bool runScenarioGroup(const Programs& programs, WorkDir& work, const std::vector<Scenario>& group,
                      const Options& options, std::vector<Row>& rows, std::optional<Idle>& idle) {
  // `group` must not be empty, as its first entry is read at once; its entries share body size and
  // client count, and only the control client differs. That is why one measurement of the
  // references can stand for all of them.
  bool failed = false;
  const Scenario& first = group.front();
  // Phase 0 is the moderate rate and phases 1 to 3 run at full speed. The order is fixed:
  // `rowPhases` below picks results by these positions.
  std::vector<Phase> phases = {
      {kModerateRate, static_cast<std::uint64_t>(kModerateRate * kRateSeconds * options.scale)}};
  for (std::size_t k = 0; k < kFullSpeedRuns; ++k) {
    // Rate 0 asks for full speed. The fraction is cut off: 1 KiB bodies with --quick get 100,000 x
    // 0.1 = 10,000 frames in each of the three runs.
    phases.push_back(
        {0, static_cast<std::uint64_t>(double(fullSpeedFrames(first.bodyBytes)) * options.scale)});
  }
  // Two table rows from four phases: one from phase 0, the other from the median of phases 1 to 3.
  // A phase added above has to be given a place here too.
  const std::vector<RowPhases> rowPhases = {{kModerateRate, 0, 1}, {0, 1, kFullSpeedRuns}};
  const Setup reference{first.bodyBytes, first.clients, false};
  // Named without "+ctl" even when --only picked just the scenario with the control client, for
  // the references never have one: "1KiB-8c-direct" and "1KiB-8c-ncat".
  const std::string base = slug(scenarioName({first.bodyBytes, first.clients, false}));
  std::fprintf(stderr, "orlim-bench: %s direct\n", base.c_str());
  // The references and the relay get the same list of phases, so that a row compares runs with the
  // same rate and frame count.
  const auto direct = runDirect(programs, work.sub(base + "-direct"), reference, phases);
  std::fprintf(stderr, "orlim-bench: %s ncat --broker\n", base.c_str());
  const auto peer = runPeer(programs, work.sub(base + "-ncat"), reference, phases);

  for (const Scenario& s : group) {
    const std::string name = scenarioName(s);
    std::fprintf(stderr, "orlim-bench: %s relay\n", name.c_str());
    // Idle CPU is taken once, in the busiest set-up of the target scenario.
    const bool takeIdle = s.bodyBytes == 1024 && s.clients == 8 && s.control;
    const fs::path dir = work.sub(slug(name) + "-relay");
    const auto relay = runRelay(programs, dir, {s.bodyBytes, s.clients, s.control}, phases,
                                takeIdle ? &idle : nullptr);
    std::error_code ec;
    fs::remove_all(dir / "dumps", ec);  // can be hundreds of megabytes
    // Goes through the rows only after all phases of the scenario have run, so both its lines
    // appear together.
    for (const RowPhases& part : rowPhases) {
      Row row;
      row.name = name;
      row.clients = s.clients;
      row.bodyBytes = s.bodyBytes;
      row.dump = true;
      row.control = s.control;
      row.rate = part.rate;
      // Fresh for each row, since medianOf() adds to what it finds: an error at full speed is not
      // shown in the moderate-rate row.
      std::string relayError, directError, peerError;
      // The median is chosen for each program by itself: the relay's may be its second full-speed
      // run and the simulator's its third. They are compared as typical runs, not as runs that
      // belong together.
      const PhaseResult& relayRun = medianOf(relay, part, relayError);
      const PhaseResult& directRun = medianOf(direct, part, directError);
      const PhaseResult& peerRun = medianOf(peer, part, peerError);
      // Latencies, rate and CPU come from this same run, so the relay's figures in a row fit
      // together and are not medians taken one by one.
      row.relay = relayRun.delivery;
      row.cpuSecondsPerMFrame = relayRun.cpuSecondsPerMFrame;
      // The peak over every phase so far.
      const std::size_t last = std::min(part.first + part.count, relay.size());
      // Taken from the row's last phase and not from its median run: index 0 for the moderate row,
      // index 3 for the full-speed row. If the relay gave fewer results the last one there is
      // counts, and with none the figure stays empty.
      row.rssMiB = last > 0 ? relay[last - 1].rssMiB : std::nullopt;
      row.directFramesPerSecond = directRun.delivery.framesPerSecond;
      row.peerFramesPerSecond = peerRun.delivery.framesPerSecond;
      row.peerP99Us = peerRun.delivery.p99Us;
      // Joins the errors with the program they came from, for example "relay: ...; ncat: ...", and
      // leaves out programs without one.
      for (const auto& [who, error] :
           {std::pair{"relay", relayError}, std::pair{"direct", directError},
            std::pair{"ncat", peerError}}) {
        if (error.empty()) continue;
        if (!row.error.empty()) row.error += "; ";
        row.error += std::string(who) + ": " + error;
      }
      // Never goes back to false, so one bad row is enough. A failed reference counts as well as a
      // failed relay.
      failed = failed || !row.error.empty();
      std::printf("%s", tableLine(row).c_str());
      std::fflush(stdout);
      // Last, because the move empties the row that was just printed.
      rows.push_back(std::move(row));
    }
  }
  return failed;
}

int run(int argc, char** argv) {
  // Resolved from the running program itself, so the programs beside it are found from any current
  // folder and also through a symbolic link.
  const fs::path buildDir = fs::canonical("/proc/self/exe").parent_path();
  // Before the cleanup handler, the work folder and the child processes, because it may exit.
  const Options options = parseOptions(argc, argv, buildDir);
  installCleanupHandler();
  raiseDescriptorLimit();
  // A benchmark of its own that needs neither the simulator nor ncat, so it branches off before
  // they are looked for. Any scale below 1 selects its short form, whether it came from --quick or
  // from "--scale 0.5".
  if (options.status) return runStatusBench(buildDir / "orlim-proxy", options.scale < 1);

  // ncat may be missing: its path is then empty and the start goes on. Only the relay and the
  // simulator are required by the check below.
  Programs programs{buildDir / "orlim-proxy", buildDir / "orlim-sim", findInPath("ncat"),
                    options.wrap};
  // A wrapper given as a bare name is looked up in PATH here, so "valgrind" becomes a full path;
  // one that holds a slash is used as given. Only the first word is touched, the rest are its
  // arguments.
  if (!programs.proxyWrapper.empty() &&
      programs.proxyWrapper.front().find('/') == std::string::npos) {
    programs.proxyWrapper.front() = findInPath(programs.proxyWrapper.front()).string();
  }
  // Tested before anything is measured, so a missing build shows at once and not as an error in
  // row after row.
  for (const fs::path& p : {programs.proxy, programs.sim}) {
    if (::access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "orlim-bench: %s is missing; run make build first\n", p.c_str());
      return 1;
    }
  }

  const std::vector<Scenario> scenarios = allScenarios();

  // A plain search for the text, with no patterns: "1KiB/8c" also picks "1KiB/8c+ctl" and the vs/
  // names that contain it, but not "16KiB/8c".
  const auto matches = [&](const std::string& name) {
    return name.find(options.only) != std::string::npos;
  };
  // Decides whether the main table has a header and a legend, and whether the next table starts
  // with a blank line.
  const bool anyScenario = std::any_of(scenarios.begin(), scenarios.end(),
                                       [&](const Scenario& s) { return matches(scenarioName(s)); });
  std::vector<MetricsScenario> metricsOnes = metricsScenarios();
  // Each kind of scenario is cut down to the names that match before the first measurement; a list
  // that ends up empty means that table is skipped.
  std::erase_if(metricsOnes, [&](const MetricsScenario& s) { return !matches(s.name); });
  std::vector<NatsFlowScenario> natsFlowOnes = natsFlowScenarios();
  std::erase_if(natsFlowOnes, [&](const NatsFlowScenario& s) { return !matches(s.name); });
  std::vector<SlowScenario> slowOnes = slowScenarios();
  std::erase_if(slowOnes, [&](const SlowScenario& s) { return !matches(s.name); });
  std::vector<ReplayScenario> replayOnes = replayScenarios();
  std::erase_if(replayOnes, [&](const ReplayScenario& s) { return !matches(s.name); });
  std::vector<VersusScenario> versusOnes = versusScenarios();
  std::erase_if(versusOnes, [&](const VersusScenario& s) { return !matches(s.name); });
  std::vector<ScaleScenario> scaleOnes = scaleScenarios();
  std::erase_if(scaleOnes, [&](const ScaleScenario& s) { return !matches(s.name); });
  const bool retentionWanted = matches(retentionScenarioName());

  // A steady clock, so that setting the system's time during a long run does not distort the
  // duration printed at the end.
  const auto started = Clock::now();
  std::printf("orlim-bench on %s\nload average at start: %s\n\n", machine().c_str(),
              loadAverage().c_str());
  if (anyScenario) std::printf("%s", tableHeader().c_str());
  std::fflush(stdout);

  // Lives until run() returns, since the measurements below put their folders into it.
  WorkDir work;
  if (options.keep) {
    // Said before the first measurement and on standard error, so the place is known even if the
    // run is broken off, and the tables on standard output stay free of it.
    work.keep();
    std::fprintf(stderr, "orlim-bench: the work folder is %s\n", work.path().c_str());
  }
  std::vector<Row> rows;
  std::optional<Idle> idle;
  bool failed = false;
  // The references depend only on body size and clients: measured once for
  // the scenarios without and with a control client.
  for (std::size_t i = 0; i < scenarios.size() && !interrupted(); i += 2) {
    // The pair at i and i + 1, less what --only leaves out: it can hold two scenarios, one or
    // none. Reading i + 1 is within bounds because allScenarios() gives an even number.
    std::vector<Scenario> group;
    for (std::size_t j = i; j < i + 2; ++j) {
      if (matches(scenarioName(scenarios[j]))) group.push_back(scenarios[j]);
    }
    // runScenarioGroup() reads the group's first entry; skipping here also saves measuring
    // references nobody asked for.
    if (group.empty()) continue;
    // The call stands before the "||": the other way round, a first failure would keep all later
    // groups from being measured.
    failed = runScenarioGroup(programs, work, group, options, rows, idle) || failed;
  }

  if (!interrupted() && anyScenario) printLegend(idle);

  // The last argument says whether a table was printed before, and grows by one list with each
  // call below: a table that produced no rows does not count.
  const std::vector<MetricsRow> metricsRows =
      runMetricsRows(programs, work, metricsOnes, options.scale, anyScenario);
  // Here `failed` may stand first, since only rows already measured are looked at and nothing is
  // skipped.
  failed = failed || std::any_of(metricsRows.begin(), metricsRows.end(),
                                 [](const MetricsRow& r) { return !r.error.empty(); });

  const std::vector<NatsFlowRow> natsFlowRows = runNatsFlowRows(
      programs, work, natsFlowOnes, options.scale, anyScenario || !metricsRows.empty());
  failed = failed || std::any_of(natsFlowRows.begin(), natsFlowRows.end(),
                                 [](const NatsFlowRow& r) { return !r.error.empty(); });

  const std::vector<SlowRow> slowRows =
      runSlowRows(programs, work, slowOnes, options.scale,
                  anyScenario || !metricsRows.empty() || !natsFlowRows.empty());
  failed = failed || std::any_of(slowRows.begin(), slowRows.end(),
                                 [](const SlowRow& r) { return !r.error.empty(); });

  const std::vector<ReplayRow> replayRows = runReplayRows(
      programs, work, replayOnes,
      anyScenario || !metricsRows.empty() || !natsFlowRows.empty() || !slowRows.empty());
  failed = failed || std::any_of(replayRows.begin(), replayRows.end(),
                                 [](const ReplayRow& r) { return !r.error.empty(); });

  // Has a single scenario, so a yes or no takes the place of a filtered list; an empty list keeps
  // the code below the same in both cases.
  const std::vector<RetentionRow> retentionRows =
      retentionWanted
          ? runRetentionRows(programs, work, options.scale,
                             anyScenario || !metricsRows.empty() || !natsFlowRows.empty() ||
                                 !slowRows.empty() || !replayRows.empty())
          : std::vector<RetentionRow>{};
  failed = failed || std::any_of(retentionRows.begin(), retentionRows.end(),
                                 [](const RetentionRow& r) { return !r.error.empty(); });

  // Gathered once for the last two tables, which would otherwise repeat the whole chain.
  const bool anyBefore = anyScenario || !metricsRows.empty() || !natsFlowRows.empty() ||
                         !slowRows.empty() || !replayRows.empty() || !retentionRows.empty();
  const std::vector<VersusRow> versusRows =
      runVersusRows(programs, work.sub("vs"), versusOnes, options.scale, anyBefore);
  failed = failed || std::any_of(versusRows.begin(), versusRows.end(),
                                 [](const VersusRow& r) { return !r.error.empty(); });

  const std::vector<ScaleRow> scaleRows = runScaleRows(
      programs, work.sub("scale"), scaleOnes, options.scale, anyBefore || !versusRows.empty());
  failed = failed || std::any_of(scaleRows.begin(), scaleRows.end(),
                                 [](const ScaleRow& r) { return !r.error.empty(); });

  // Returns before the JSON file is opened, so a broken-off run does not overwrite the figures of
  // an earlier one. 130 is the shell's usual status for a program ended by Ctrl-C: 128 plus signal
  // number 2.
  if (interrupted()) {
    std::fprintf(stderr, "orlim-bench: interrupted; every process it started has been ended\n");
    return 130;
  }
  std::printf("load average at end: %s; run took %.0f s\n", loadAverage().c_str(),
              std::chrono::duration<double>(Clock::now() - started).count());

  std::vector<std::string> objects;
  objects.reserve(rows.size() + metricsRows.size() + natsFlowRows.size() + slowRows.size() +
                  replayRows.size() + versusRows.size() + scaleRows.size());
  // The kinds of rows go into one flat list, in the order in which their tables were printed.
  for (const Row& r : rows) objects.push_back(jsonObject(r));
  for (const MetricsRow& r : metricsRows) objects.push_back(jsonObject(r));
  for (const NatsFlowRow& r : natsFlowRows) objects.push_back(jsonObject(r));
  for (const SlowRow& r : slowRows) objects.push_back(jsonObject(r));
  for (const ReplayRow& r : replayRows) objects.push_back(jsonObject(r));
  for (const RetentionRow& r : retentionRows) objects.push_back(jsonObject(r));
  for (const VersusRow& r : versusRows) objects.push_back(jsonObject(r));
  for (const ScaleRow& r : scaleRows) objects.push_back(jsonObject(r));
  // Opening empties a file that is already there; it happens only now, when all figures are at
  // hand.
  std::ofstream json(options.json);
  json << jsonList(objects);
  // One test after the write is enough for a file that could not be opened too, because the stream
  // then stays failed and the write does nothing.
  if (!json) {
    std::fprintf(stderr, "orlim-bench: cannot write %s\n", options.json.c_str());
    return 1;
  }
  std::printf("JSON: %s\n", options.json.c_str());
  // The JSON is written even when some part failed, with the rows that hold the errors; the status
  // then tells a script that the figures are not complete.
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace orlim::bench

// The exit status is what run() returns: 0, 1 or 130; status 2 comes from parseOptions(), which
// exits by itself.
int main(int argc, char** argv) { return orlim::bench::run(argc, argv); }
