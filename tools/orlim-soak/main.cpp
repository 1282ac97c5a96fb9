// orlim-soak: the relay under long load and under the faults of unattended
// operation, each check on a relay of its own, with real programs and real
// loopback connections. Prints one row per check, with what it measured and
// PASS or FAIL; the exit status is 1 when a check failed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "child.h"

namespace orlim::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Preset to a full run: all five checks, with 180 s for check a. `only` is a set of letters, so
// order and repeats in it make no difference: "db" still runs b first, as the table in run() does.
struct Options {
  double steadySeconds = 180;
  std::string only = "abcde";
  bool keep = false;
};

void usage(std::FILE* out) {
  std::fputs(
      R"(Usage: orlim-soak [options]

Runs orlim-proxy (built beside this program) through long load and through
the faults of unattended operation, each check on a relay of its own, with
loopback connections only:

  a   8 broadcast clients at 5,000 frames/s of 1 KiB with the dump on, for
      --duration seconds: every frame whole and in order at every client and
      in the dump files; the relay's RSS and descriptors flat
  b   500 radar link losses (FIN, reset, cut in a header, cut in a body) with
      clients connected: the relay connects again each time, every whole
      frame reaches the clients and the dump, descriptors come back
  c1  5,000 broadcast client connect/close cycles with frames passing
  c2  the same with no frame passing: descriptors and /info "bcast" come back
  d   a limit of 64 descriptors and 100 clients; the radar link and the
      control client lost at the limit; the relay recovers by itself
  e   kill -9 while recording and a restart within the same minute, three
      times: orlim-dump --check finds every file whole

Options:
  --duration SECONDS  length of check a (default 180)
  --only LETTERS      run only these checks, e.g. --only bd
  --keep              keep the work folder (logs, configurations, dump files)
  -h, --help          this text

Exit status: 0 when every check passed, 1 when one failed, 2 on a bad option.
)",
      out);
}

// Never returning, it spares parseOptions an error path. Status 2 keeps a bad option apart from a
// failed check, and the work folder does not exist yet, so std::exit leaves nothing behind.
[[noreturn]] void badOption(const std::string& text) {
  std::fprintf(stderr, "orlim-soak: %s\n", text.c_str());
  usage(stderr);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves `i` past it, so that the loop does not read it as an
    // option. "--duration --keep" therefore hands "--keep" to strtod and ends in badOption.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) badOption(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--duration") {
      const std::string text = value();
      char* end = nullptr;
      options.steadySeconds = std::strtod(text.c_str(), &end);
      // The negated comparison also catches "nan", for which every ordered comparison is false;
      // "inf" falls to the upper bound. In "12s" strtod stops at the s, so *end is not the
      // terminator.
      if (text.empty() || *end != '\0' || !(options.steadySeconds >= 4) ||
          options.steadySeconds > 86400) {
        badOption("--duration: \"" + text + "\" is not a number of seconds from 4 to 86400");
      }
    } else if (arg == "--only") {
      options.only = value();
      // "bd" passes, "bf" does not. An empty text holds no foreign letter, so it needs a test of
      // its own: it would otherwise run no check and exit with 0.
      if (options.only.empty() || options.only.find_first_not_of("abcde") != std::string::npos) {
        badOption("--only: give letters from a to e");
      }
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      badOption("unknown option " + arg);
    }
  }
  return options;
}

// A folder for the run's files, removed with everything in it unless kept.
class WorkFolder {
 public:
  explicit WorkFolder(bool keep) : keep_(keep) {
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
    // string and path_ is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "orlim-soak-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("orlim-soak: mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~WorkFolder() {
    if (keep_) {
      std::fprintf(stderr, "orlim-soak: the work folder is kept: %s\n", path_.c_str());
      return;
    }
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path sub(const std::string& name) const {
    fs::path p = path_ / name;
    fs::create_directories(p);
    return p;
  }
  // A check's dump files can take a gigabyte: they go once it is done.
  void dropDumps(const fs::path& dir) const {
    if (keep_) return;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory() && it->path().filename() == "dumps") fs::remove_all(it->path(), ec);
    }
  }

 private:
  bool keep_;
  fs::path path_;
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void printRow(const Row& row) {
  std::printf("%-3s %-4s %6.1f  %s\n", row.id.c_str(), row.passed ? "PASS" : "FAIL", row.seconds,
              row.title.c_str());
  for (const auto& f : row.figures) std::printf("                 %s\n", f.c_str());
  for (const auto& f : row.faults) std::printf("               ! %s\n", f.c_str());
  // Without the flush a finished check's row would sit in the buffer when stdout is a pipe or a
  // file.
  std::fflush(stdout);
}

// An entry of run()'s table. The name also becomes the check's folder under the work folder, so no
// two entries may share one. `run` gives a vector because a check may report several rows.
struct Check {
  char letter;
  std::string name;
  std::function<std::vector<Row>(const Context&)> run;
};

int run(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  tools::installCleanupHandler();
  // /proc/self/exe leads to this binary whatever the current folder or the name it was started by,
  // so the programs beside it are found from anywhere.
  const fs::path buildDir = fs::canonical("/proc/self/exe").parent_path();
  const Programs programs{buildDir / "orlim-proxy", buildDir / "orlim-sim",
                          buildDir / "orlim-dump"};
  for (const fs::path& p : {programs.proxy, programs.sim, programs.dump}) {
    if (::access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "orlim-soak: %s is missing; run make build first\n", p.c_str());
      return 1;
    }
  }
  // The checks run in this order. Those that give a single Row are wrapped in a lambda to fit
  // `run`; clientChurn fits as it is.
  const std::vector<Check> checks = {
      {'a', "steady", [](const Context& c) { return std::vector<Row>{steadyLoad(c)}; }},
      {'b', "link-losses", [](const Context& c) { return std::vector<Row>{radarLinkLosses(c)}; }},
      {'c', "client-churn", clientChurn},
      {'d', "descriptor-limit",
       [](const Context& c) { return std::vector<Row>{descriptorLimit(c)}; }},
      {'e', "kill-restart",
       [](const Context& c) { return std::vector<Row>{killDuringRecording(c)}; }},
  };

  const auto started = Clock::now();
  std::printf("orlim-soak on %ld CPUs; load average at start %s\n\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
  std::printf("%-3s %-4s %6s  %s\n", "id", "", "secs", "check / figures");
  std::fflush(stdout);
  // Made only after the programs have been found. As a local it is cleaned up on both returns
  // below; leaving through std::exit would skip its destructor and leave the folder behind.
  WorkFolder work(options.keep);
  std::vector<Row> all;
  bool failed = false;
  for (const Check& check : checks) {
    if (options.only.find(check.letter) == std::string::npos || tools::interrupted()) continue;
    std::fprintf(stderr, "orlim-soak: %c. %s\n", check.letter, check.name.c_str());
    const Context context{programs, work.sub(check.name), options.steadySeconds};
    const auto begun = Clock::now();
    std::vector<Row> rows = check.run(context);
    if (tools::interrupted()) break;  // its figures are of killed programs
    for (Row& row : rows) {
      // Zero means that the check did not time itself. The row then gets the time since the check
      // began, which for a check of several rows spans them all.
      if (row.seconds == 0)
        row.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
      failed = failed || !row.passed;
      printRow(row);
      all.push_back(row);
    }
    work.dropDumps(context.dir);
  }
  // Reached by the break above or by skipping the rest of the table. The status differs from the
  // 0, 1 and 2 of the usage text, so a caller can tell an unfinished soak from a failed one.
  if (tools::interrupted()) {
    std::fprintf(stderr, "orlim-soak: interrupted; every process it started has been ended\n");
    return 130;
  }
  // The rows once more without figures and faults, so that the results stand together after a long
  // output.
  std::printf("\n%-3s %-4s %6s  %s\n", "id", "", "secs", "check");
  for (const Row& row : all) {
    std::printf("%-3s %-4s %6.1f  %s\n", row.id.c_str(), row.passed ? "PASS" : "FAIL", row.seconds,
                row.title.c_str());
  }
  std::printf("\nload average at end %s; the soak took %.0f s\n", loadAverage().c_str(),
              std::chrono::duration<double>(Clock::now() - started).count());
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace orlim::soak

int main(int argc, char** argv) { return orlim::soak::run(argc, argv); }
