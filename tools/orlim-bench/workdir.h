#pragma once
// A temporary folder for one benchmark run's files, removed with everything in
// it when the run ends unless it is to be kept.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orlim::bench {

class WorkDir {
 public:
  WorkDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlim-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("orlim-bench: mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place at the end (its dumps are still removed).
  void keep() { keep_ = true; }
  // A folder inside, made if it is missing.
  std::filesystem::path sub(const std::string& name) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace orlim::bench
