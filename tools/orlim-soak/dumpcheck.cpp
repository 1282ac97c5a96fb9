/*
 * Runs the bytes of a folder's dump files through a single StreamCheck, so the frame sequence
 * carries over from one file to the next.
 */
#include "dumpcheck.h"

#include <fstream>

#include "frame/dumpreader.h"

namespace orlim::soak {

namespace fs = std::filesystem;

std::vector<fs::path> dumpFiles(const fs::path& folder) {
  std::vector<std::string> files;
  std::string error;
  listDumpFiles(folder.string(), files, error);  // a folder that cannot be read holds none
  return {files.begin(), files.end()};
}

std::string checkDumps(const fs::path& folder, const StreamRule& rule,
                       std::optional<std::uint64_t> first, std::optional<std::uint64_t> expected,
                       DumpContent& content) {
  // Cleared first: after an early return only `files` is filled in, and it counts the file at
  // fault.
  content = {};
  const auto files = dumpFiles(folder);
  if (files.empty()) return "no dump file in " + folder.string();
  StreamCheck check(rule, first);
  std::vector<char> buffer(1 << 20);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "cannot open " + file.string();
    ++content.files;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read comes up short and fails the stream, yet its bytes count: 2.5 MiB arrives as
      // 1, 1 and 0.5 MiB.
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got > 0 && !check.feed(reinterpret_cast<const std::uint8_t*>(buffer.data()), got)) {
        return file.filename().string() + ": " + check.error();
      }
    }
    // Asked after each file, because the next file's bytes would otherwise complete a frame cut
    // off here.
    if (!check.atFrameBoundary()) {
      return file.filename().string() + ": " + check.verdict(std::nullopt);
    }
  }
  content.frames = check.frames();
  content.bytes = check.bytes();
  content.gaps = check.gaps();
  return check.verdict(expected);
}

}  // namespace orlim::soak
