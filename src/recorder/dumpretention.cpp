// Dump file retention.
//
// Runs in a task of its own (relay/retentiontask.h), asked for at start and
// each time a file is begun. It needs no lock: the writer appends to its
// current file only, which is asked for again before each removal and never
// removed. Each run lists the folder once (one lstat per dump file
// and per index file), sorts it, and removes from the oldest end until every
// limit holds: the files are in modification order, so the first file that
// breaks no limit ends the run. The free space is asked for when it is first
// needed and again only after a removal, since nothing else here changes it.
//
// A removal that fails is a warning and the run goes on with the next file:
// retention must never stop the recording. A listing that fails removes
// nothing, since a partial one could make a newer file look like the oldest.

#include "recorder/dumpretention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/net.h"
#include "frame/dumpindex.h"
#include "frame/dumpreader.h"
#include "log/log.h"

namespace orlim {

// A moment as the file system gives it: whole seconds and nanoseconds.
using Stamp = std::pair<std::int64_t, std::int64_t>;

struct DumpRetention::Candidate {
  std::string name;
  Stamp modified;
  std::uint64_t dumpBytes = 0;
  std::optional<std::uint64_t> indexBytes;  // nothing: no index file beside it
  bool current = false;
};

// The lines of one pass: each removal's, held back until the pass ends or
// there are too many of them for a line each.
struct DumpRetention::Removals {
  std::vector<std::string> lines;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::string, std::size_t>> byReason;  // in the order first met

  void add(const std::string& line, const std::string& reason, std::uint64_t removed) {
    ++count;
    bytes += removed;
    if (count <= kLinesPerPass) lines.push_back(line);
    for (auto& [text, n] : byReason) {
      if (text == reason) {
        ++n;
        return;
      }
    }
    byReason.emplace_back(reason, 1);
  }

  void log(const std::string& folder) const {
    if (count <= kLinesPerPass) {
      for (const std::string& line : lines) log::infof("{}", line);
      return;
    }
    std::string reasons;
    for (const auto& [text, n] : byReason) {
      reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : ", ", text, n);
    }
    log::infof("Removed {} dump files from {} ({}), {} bytes in all", count, folder, reasons,
               bytes);
  }
};

struct DumpRetention::Limits {
  Stamp cutoff;  // a file last modified before this is too old
  std::optional<std::uint64_t> free;
  bool freeStale = true;  // asked for lazily, and again after each removal
};

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};
using Folder = std::unique_ptr<DIR, DirCloser>;

// The last component of a path.
std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `now` less `millis`, kept apart in seconds and nanoseconds so that no
// product of a long limit and a far date can overflow.
Stamp cutoffOf(std::chrono::system_clock::time_point now, std::int64_t millis) {
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t seconds = nanos / kNanosPerSecond - millis / 1000;
  std::int64_t rest = nanos % kNanosPerSecond - (millis % 1000) * 1'000'000;
  while (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return {seconds, rest};
}

// The regular file `name` in the folder: its size and last modification;
// nothing for a symbolic link, a folder or a file that is gone.
std::optional<std::pair<std::uint64_t, Stamp>> regularFile(int folderFd, const char* name) {
  struct stat st {};
  if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint64_t>(st.st_size),
                   Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

}  // namespace

FreeSpace fileSystemFreeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return {0, errno};
  return {static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize), 0};
}

std::string ageText(std::int64_t millis) {
  constexpr std::array<std::pair<std::int64_t, const char*>, 3> kUnits = {
      {{3'600'000, "h"}, {60'000, "m"}, {1000, "s"}}};
  for (const auto& [size, unit] : kUnits) {
    if (millis % size == 0) return std::to_string(millis / size) + unit;
  }
  return std::to_string(millis) + "ms";
}

// In the unit that divides it exactly with the smallest number, binary units
// first on a tie, so that a size reads as it was most likely written.
std::string sizeText(std::uint64_t bytes) {
  constexpr std::array<std::pair<std::uint64_t, const char*>, 8> kUnits = {{
      {1ull << 40, "TiB"},
      {1ull << 30, "GiB"},
      {1ull << 20, "MiB"},
      {1ull << 10, "KiB"},
      {1'000'000'000'000ull, "TB"},
      {1'000'000'000ull, "GB"},
      {1'000'000ull, "MB"},
      {1000ull, "KB"},
  }};
  std::uint64_t best = bytes;
  const char* bestUnit = "B";
  for (const auto& [size, unit] : kUnits) {
    if (bytes != 0 && bytes % size == 0 && bytes / size < best) {
      best = bytes / size;
      bestUnit = unit;
    }
  }
  return std::to_string(best) + bestUnit;
}

DumpRetention::DumpRetention(std::string folder, RetentionPolicy policy, FreeSpaceQuery freeSpace)
    : folder_(std::move(folder)), policy_(policy), freeSpace_(std::move(freeSpace)) {}

std::size_t DumpRetention::apply(std::string_view current,
                                 std::chrono::system_clock::time_point now) {
  return apply([path = std::string(current)] { return path; }, now);
}

std::size_t DumpRetention::apply(const std::function<std::string()>& current,
                                 std::chrono::system_clock::time_point now,
                                 const std::stop_token& stop) {
  if (!policy_.any()) return 0;
  const Folder folder(::opendir(folder_.c_str()));
  if (!folder) {
    const int err = errno;
    log::warnf("Could not read dump folder {}: {}", folder_, net::errorText(err));
    return 0;
  }
  const int fd = ::dirfd(folder.get());
  const std::string currentPath = current();
  const std::string_view currentName = baseName(currentPath);
  std::vector<Candidate> files;
  std::uint64_t total = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!isRecorderFileName(entry->d_name)) continue;
    const auto dump = regularFile(fd, entry->d_name);
    if (!dump) continue;
    Candidate& file = files.emplace_back();
    file.name = entry->d_name;
    file.dumpBytes = dump->first;
    file.modified = dump->second;
    file.current = !currentName.empty() && file.name == currentName;
    if (const auto index = regularFile(fd, indexPathFor(file.name).c_str())) {
      file.indexBytes = index->first;
    }
    total += file.dumpBytes + file.indexBytes.value_or(0);
    errno = 0;
  }
  if (errno != 0) {
    log::warnf("Could not read dump folder {}: {}", folder_, net::errorText(errno));
    return 0;
  }
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.modified, a.name) < std::tie(b.modified, b.name);
  });

  Limits limits;
  limits.cutoff = cutoffOf(now, policy_.maxAge);
  std::size_t removed = 0;
  Removals removals;
  for (const Candidate& file : files) {
    if (stop.stop_requested()) break;
    if (file.current || baseName(current()) == file.name) continue;
    const std::string reason = reasonFor(file, limits, total);
    if (reason.empty()) break;
    std::uint64_t gone = 0;
    if (remove(fd, file, reason, gone, removals)) {
      ++removed;
      limits.freeStale = true;
      // A long run of removals holds the folder and the file system's journal
      // that the recorder writes through too: a pause now and then lets its
      // writes and its next file through.
      if (pacing_ && removed % kRemovalsPerPause == 0) std::this_thread::sleep_for(kRemovalPause);
    }
    total -= gone;
  }
  removals.log(folder_);
  return removed;
}

std::string DumpRetention::reasonFor(const Candidate& file, Limits& limits, std::uint64_t total) {
  if (policy_.maxAge > 0 && file.modified < limits.cutoff) {
    return "older than " + ageText(policy_.maxAge);
  }
  if (policy_.maxBytes > 0 && total > policy_.maxBytes) {
    return "folder over " + sizeText(policy_.maxBytes);
  }
  if (policy_.minFree > 0) {
    if (limits.freeStale) {
      limits.free = queryFree();
      limits.freeStale = false;
    }
    if (limits.free && *limits.free < policy_.minFree) {
      return "free space under " + sizeText(policy_.minFree);
    }
  }
  return {};
}

bool DumpRetention::remove(int folderFd, const Candidate& file, const std::string& reason,
                           std::uint64_t& removedBytes, Removals& removals) {
  const std::string path = folder_ + file.name;
  bool removedHere = true;
  if (::unlinkat(folderFd, file.name.c_str(), 0) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      log::warnf("Could not remove dump file {}: {}", path, net::errorText(err));
      return false;
    }
    removedHere = false;  // removed by someone else meanwhile: its bytes are gone all the same
  }
  removedBytes = file.dumpBytes;
  if (file.indexBytes) {
    const std::string index = indexPathFor(file.name);
    const int err = ::unlinkat(folderFd, index.c_str(), 0) == 0 ? 0 : errno;
    if (err == 0 || err == ENOENT) {
      removedBytes += *file.indexBytes;
    } else {
      log::warnf("Could not remove index file {}: {}", folder_ + index, net::errorText(err));
    }
  }
  if (removedHere) {
    removals.add(fmt::format("Removed dump file {} ({})", path, reason), reason, removedBytes);
  }
  return true;
}

std::optional<std::uint64_t> DumpRetention::queryFree() {
  const FreeSpace free = freeSpace_(folder_);
  if (free.err != 0) {
    log::warnf("Could not read the free space of {}: {}", folder_, net::errorText(free.err));
    return std::nullopt;
  }
  return free.bytes;
}

}  // namespace orlim
