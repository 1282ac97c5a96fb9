// The process metrics from /proc/self/stat, /proc/stat (the boot time) and
// /proc/self/fd.

#include "status/processstats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orlim {
namespace {

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of zero.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::uint64_t> bootTime() {
  const std::optional<std::string> stat = readFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  std::string line;
  while (std::getline(lines, line)) {
    // Only a match at position 0 counts. The prefix is six characters with its space, so for
    // "btime 1700000000" parsing starts at the first digit.
    if (line.rfind("btime ", 0) != 0) continue;
    std::uint64_t value = 0;
    const char* first = line.data() + 6;
    if (std::from_chars(first, line.data() + line.size(), value).ec == std::errc()) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> openDescriptors() {
  // The unique_ptr closes the directory on every return path, so a scrape leaves no descriptor
  // behind.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Skips "." and "..", as the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  // With 0, 1 and 2 open, the listing's own descriptor makes four entries, and the result is 3.
  // The test for zero keeps the unsigned subtraction from wrapping.
  return count > 0 ? count - 1 : 0;  // not the descriptor of the listing itself
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
  // The command name is in parentheses and may hold spaces and parentheses
  // itself: the fields start after the last ')'.
  const std::size_t close = line.rfind(')');
  // For "7 (a) b) S 1" the fields begin at "S"; searching for the first parenthesis would take
  // "b)" for the state.
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is the state, field 3 of the line
  std::size_t i = close + 1;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\n') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  // Field 24 is the last one read and sits at index 21, so 22 entries make every lookup below stay
  // in range.
  if (fields.size() < 22) return std::nullopt;
  auto number = [&](std::size_t field, std::uint64_t& out) {
    // Fields are numbered from 1 over the whole line, while the vector starts at field 3: field 14
    // is fields[11].
    const std::string_view text = fields[field - 3];
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  ProcStat stat;
  // from_chars accepts no minus sign for an unsigned type, so a negative value makes the whole
  // line fail instead of wrapping to a huge count.
  if (!number(14, stat.utime) || !number(15, stat.stime) || !number(22, stat.starttime) ||
      !number(24, stat.rssPages)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<ProcessStats> readProcessStats() {
  const std::optional<std::string> line = readFile("/proc/self/stat");
  if (!line) return std::nullopt;
  const std::optional<ProcStat> stat = parseProcStat(*line);
  const std::optional<std::uint64_t> boot = bootTime();
  const std::optional<std::uint64_t> fds = openDescriptors();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  rlimit limit{};
  // All or nothing: one failed source drops the whole set, so no figure is reported as a
  // misleading zero.
  if (!stat || !boot || !fds || ticks <= 0 || page <= 0 ||
      ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::nullopt;
  }
  const double tick = 1.0 / static_cast<double>(ticks);
  ProcessStats stats;
  // At 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
  stats.cpuSeconds = static_cast<double>(stat->utime + stat->stime) * tick;
  stats.residentBytes = stat->rssPages * static_cast<std::uint64_t>(page);
  stats.openFds = *fds;
  stats.maxFds = static_cast<std::uint64_t>(limit.rlim_cur);
  // The start is counted from boot: 5000 ticks at 100 a second put it 50 seconds after the boot
  // time.
  stats.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(stat->starttime) * tick;
  return stats;
}

}  // namespace orlim
