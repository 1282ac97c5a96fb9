/*
 * Turns a path into a list of dump files, asking each file of a folder for the first time in its
 * index before sorting.
 */
#include "dumporder.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

#include "frame/dumpreader.h"
#include "indexcursor.h"

namespace orlim::tools {

bool dumpFilesOf(const std::string& path, std::vector<std::string>& files, std::string& error) {
  std::error_code ec;
  // A path that does not exist counts as a file too, so it is appended and left to the reader.
  if (!std::filesystem::is_directory(path, ec)) {
    files.push_back(path);
    return true;
  }
  std::vector<std::string> found;
  if (!listDumpFiles(path, found, error)) return false;
  if (found.empty()) {
    error = path + ": no dump files (rec-*.eth) in this folder";
    return false;
  }
  struct Keyed {
    bool timed;
    std::int64_t time;
    std::string name;
  };
  std::vector<Keyed> keyed;
  for (std::string& name : found) {
    // Warnings about a damaged index come when the file is read.
    const std::optional<std::int64_t> first = IndexCursor::firstTimeOf(name);
    keyed.push_back({first.has_value(), first.value_or(0), std::move(name)});
  }
  // False sorts before true. With time 5 for b, 3 for c and none for a, the order is a, c, b.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.timed, a.time, a.name) < std::tie(b.timed, b.time, b.name);
  });
  for (Keyed& k : keyed) files.push_back(std::move(k.name));
  return true;
}

}  // namespace orlim::tools
