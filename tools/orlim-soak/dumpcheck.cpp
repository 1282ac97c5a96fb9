#include "dumpcheck.h"

#include <algorithm>
#include <fstream>

namespace orlim::soak {

namespace fs = std::filesystem;

std::vector<fs::path> dumpFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("rec-") && name.ends_with(".eth")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string checkDumps(const fs::path& folder, const StreamRule& rule,
                       std::optional<std::uint64_t> first, std::optional<std::uint64_t> expected,
                       DumpContent& content) {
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
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got > 0 && !check.feed(reinterpret_cast<const std::uint8_t*>(buffer.data()), got)) {
        return file.filename().string() + ": " + check.error();
      }
    }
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
