#pragma once
// DumpRetention: keeps the dump folder within its limits by removing the
// oldest dump files, each together with its index file.
//
// Oldest means the earliest last modification, then the smaller name. A file
// goes while it is older than maxAge, while the dump files and their index
// files in all are over maxBytes, or while the folder's file system has less
// than minFree free; the file being written never goes. Only regular files
// with the names the recorder gives ("rec-YYYYMMDD-HHMM.eth") and the index
// files beside them ("rec-YYYYMMDD-HHMM.idx") are touched: nothing else in the
// folder (an operator's "rec-important.eth" stays), and nothing below it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orlim {

// The limits; 0 in a field is no limit of that kind.
struct RetentionPolicy {
  std::int64_t maxAge = 0;     // milliseconds since a file's last modification
  std::uint64_t maxBytes = 0;  // the dump files and their index files in all
  std::uint64_t minFree = 0;   // free bytes to keep on the folder's file system

  bool any() const { return maxAge > 0 || maxBytes > 0 || minFree > 0; }
};

// The free space of a file system: bytes that an unprivileged writer may
// still use, or the errno of a failed query.
struct FreeSpace {
  std::uint64_t bytes = 0;
  int err = 0;
};
// Asks for the free space of the file system that holds a folder.
using FreeSpaceQuery = std::function<FreeSpace(const std::string& folder)>;
// The system's answer (statvfs).
FreeSpace fileSystemFreeSpace(const std::string& folder);

// The reasons as the log names them: "older than 720h", "folder over
// 500GiB", "free space under 10GiB".
std::string ageText(std::int64_t millis);
std::string sizeText(std::uint64_t bytes);

class DumpRetention {
 public:
  // `folder` as the writer names it, ending with "/".
  DumpRetention(std::string folder, RetentionPolicy policy,
                FreeSpaceQuery freeSpace = fileSystemFreeSpace);

  // Removes the oldest dump files until the folder is within the limits at
  // `now`. `current` is the path of the file being written (empty when none):
  // it counts towards the size but is never removed. Each removal is logged
  // at info level, each failure as a warning, after which the next file is
  // tried. Returns how many dump files were removed.
  std::size_t apply(std::string_view current, std::chrono::system_clock::time_point now);
  // The same, with the file being written asked for before each removal (the
  // recorder may begin one while a pass runs), and a stop that ends the pass
  // between two removals. A pass that removes more than kLinesPerPass files
  // logs one summary line in place of a line per file.
  std::size_t apply(const std::function<std::string()>& current,
                    std::chrono::system_clock::time_point now, const std::stop_token& stop = {});

  static constexpr std::size_t kLinesPerPass = 10;
  static constexpr std::size_t kRemovalsPerPause = 64;
  static constexpr std::chrono::milliseconds kRemovalPause{2};

  // Pauses briefly after every kRemovalsPerPause removals, for a pass that
  // runs beside the recording.
  void setPacing(bool pacing) { pacing_ = pacing; }

 private:
  struct Candidate;
  struct Limits;
  // The reason to remove the oldest file left, or nothing when the folder is
  // within its limits.
  std::string reasonFor(const Candidate& file, Limits& limits, std::uint64_t total);
  // False (logged) when the dump file stays; its index file goes with it.
  struct Removals;
  bool remove(int folderFd, const Candidate& file, const std::string& reason,
              std::uint64_t& removedBytes, Removals& removals);
  // The one place where the free space is asked for; nothing after a failure (logged).
  std::optional<std::uint64_t> queryFree();

  const std::string folder_;
  const RetentionPolicy policy_;
  const FreeSpaceQuery freeSpace_;
  bool pacing_ = false;
};

}  // namespace orlim
