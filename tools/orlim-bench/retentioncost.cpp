/*
 * Runs pairs of relay runs, one with a folder full of old dump files and one without, and reduces
 * the client latencies to one row of medians. Each run goes through runRelay with a single phase
 * and a folder of its own, and a run with old files counts only if none of them are left
 * afterwards. The first error ends the series, but the row is still printed and returned with what
 * was gathered.
 */
#include "retentioncost.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "child.h"
#include "report.h"

namespace orlim::bench {
namespace {

namespace fs = std::filesystem;

// Must stay at or below 44,640, one name a minute in January, or makeOldDumpFiles refuses the
// count.
constexpr std::size_t kFiles = 20000;
constexpr std::size_t kPairs = 5;
constexpr double kRate = 2000;
constexpr std::uint64_t kFrames = 10000;  // 5 s: the first rotation comes after 1 s

// Takes a copy, so sorting leaves the caller's list alone. For an even count it gives the upper
// middle value: of four, the third smallest.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Old files still in the folder after the run: the retention did not run in it.
std::size_t oldFilesLeft(const fs::path& folder) {
  std::size_t left = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The prefix fits every name makeOldDumpFiles gives: 20,000 files at 1,440 a day end on 14
    // January.
    if (it->path().filename().string().starts_with("rec-202001")) ++left;
  }
  return left;
}

std::string text(const std::optional<double>& v) { return v ? fmt::format("{:.0f}", *v) : "-"; }

}  // namespace

std::string retentionScenarioName() { return fmt::format("retention/{}files/1KiB/8c", kFiles); }

std::vector<RetentionRow> runRetentionRows(const Programs& programs, const WorkDir& work,
                                           double scale, bool anyBefore) {
  RetentionRow row;
  row.name = retentionScenarioName();
  row.files = kFiles;
  std::vector<double> p99Without, p99With, maxWithout, maxWith;
  // A small scale is held at 2,000 frames, one second at this rate: 0.1 would give only 1,000.
  const Phase phase{kRate, std::max<std::uint64_t>(2000, std::uint64_t(double(kFrames) * scale))};
  if (anyBefore) std::printf("\n");
  std::printf("retention: %zu dump files removed in the middle of a stream, against none\n",
              kFiles);
  std::fflush(stdout);
  for (std::size_t pair = 0; pair < kPairs && !tools::interrupted(); ++pair) {
    for (int k = 0; k < 2; ++k) {
      // Pair 0 runs with the files first, pair 1 without them first, so drift in the machine's
      // load does not favour one side.
      const bool withFiles = (pair % 2 == 0) == (k == 0);
      Setup setup{1024, 8, false};
      setup.rotateMs = 1000;
      // Set in both runs, so that only the number of old files differs.
      setup.dumpMaxAge = "24h";
      setup.oldDumpFiles = withFiles ? kFiles : 0;
      const fs::path dir =
          work.sub(fmt::format("retention-{}-{}", pair, withFiles ? "with" : "without"));
      std::fprintf(stderr, "orlim-bench: %s pair %zu %s\n", row.name.c_str(), pair + 1,
                   withFiles ? "with the old files" : "without");
      const std::vector<PhaseResult> results = runRelay(programs, dir, setup, {phase}, nullptr);
      const PhaseResult& r = results.front();
      if (!r.error.empty()) {
        row.error = r.error;
        break;
      }
      if (withFiles && oldFilesLeft(dir / "dumps") > 0) {
        row.error = "the retention did not remove the old files during the run";
        break;
      }
      std::error_code ec;
      // Only after the check above, which needs the folder; it keeps the dumps of ten runs from
      // piling up on disk.
      fs::remove_all(dir / "dumps", ec);
      if (r.delivery.p99Us) (withFiles ? p99With : p99Without).push_back(*r.delivery.p99Us);
      if (r.delivery.maxUs) (withFiles ? maxWith : maxWithout).push_back(*r.delivery.maxUs);
    }
    if (!row.error.empty()) break;
    // Reached only when both runs of the pair succeeded.
    ++row.pairs;
  }
  row.p99WithoutUs = median(p99Without);
  row.p99WithUs = median(p99With);
  row.maxWithoutUs = median(maxWithout);
  row.maxWithUs = median(maxWith);
  std::printf(
      "%-28s pairs %zu  p99 %s us without, %s us with (x%s)  max %s us without, %s us with\n",
      row.name.c_str(), row.pairs, text(row.p99WithoutUs).c_str(), text(row.p99WithUs).c_str(),
      row.p99WithoutUs && row.p99WithUs && *row.p99WithoutUs > 0
          ? fmt::format("{:.2f}", *row.p99WithUs / *row.p99WithoutUs).c_str()
          : "-",
      text(row.maxWithoutUs).c_str(), text(row.maxWithUs).c_str());
  if (!row.error.empty()) std::printf("  error: %s\n", row.error.c_str());
  std::fflush(stdout);
  return {row};
}

// The rate comes from the constant, not the row; medians without values become null.
std::string jsonObject(const RetentionRow& r) {
  return fmt::format(
      "{{\"name\": {}, \"files\": {}, \"pairs\": {}, \"rate\": {}, \"p99_us_without\": {}, "
      "\"p99_us_with\": {}, \"max_us_without\": {}, \"max_us_with\": {}, \"error\": {}}}",
      json::quoted(r.name), r.files, r.pairs, jsonNumber(kRate, 0), jsonNumber(r.p99WithoutUs, 1),
      jsonNumber(r.p99WithUs, 1), jsonNumber(r.maxWithoutUs, 1), jsonNumber(r.maxWithUs, 1),
      json::quoted(r.error));
}

}  // namespace orlim::bench
