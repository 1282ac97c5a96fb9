#include "frames.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orlim::sim {

Generator::Generator(const Options& options)
    : types_(options.types),
      credit_(options.types.size(), 0),
      random_(options.seed),
      size_(options.minSize, options.maxSize) {
  for (const TypeWeight& t : types_) totalWeight_ += t.weight;
}

// Every type gains its weight in credit; the richest goes next and pays the
// total. Equal weights give plain turns, in the order listed.
std::uint8_t Generator::nextType() {
  std::size_t best = 0;
  for (std::size_t i = 0; i < types_.size(); ++i) {
    credit_[i] += types_[i].weight;
    if (credit_[i] > credit_[best]) best = i;
  }
  credit_[best] -= totalWeight_;
  return types_[best].type;
}

bool Generator::next(std::vector<std::uint8_t>& frame) {
  const std::uint32_t length = size_.min() == size_.max() ? size_.min() : size_(random_);
  frame.assign(8 + length, 0);
  frame[0] = static_cast<std::uint8_t>(length & 0xFF);
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = nextType();
  for (std::uint32_t i = 0; i < length; ++i) frame[8 + i] = static_cast<std::uint8_t>(number_ + i);
  ++number_;
  return true;
}

Replay::Replay(std::vector<std::string> paths) : paths_(std::move(paths)) {}

bool Replay::check(std::string& error) {
  files_.clear();
  for (const std::string& path : paths_) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      files_.push_back(path);
      continue;
    }
    const std::size_t before = files_.size();
    if (!listDumpFiles(path, files_, error)) return false;
    if (files_.size() == before) {
      error = path + ": no dump files (rec-*.eth) in this folder";
      return false;
    }
  }
  for (const std::string& name : files_) {
    DumpReader probe;
    if (!probe.open(name, error)) return false;
  }
  return true;
}

bool Replay::openNext() {
  open_ = false;
  while (index_ < files_.size()) {
    std::string error;
    if (reader_.open(files_[index_++], error)) return open_ = true;
    std::fprintf(stderr, "orlim-sim: %s, skipped\n", error.c_str());
  }
  return false;
}

bool Replay::next(std::vector<std::uint8_t>& frame) {
  for (;;) {
    if (!open_ && !openNext()) return false;
    switch (reader_.next()) {
      case DumpReader::Step::Frame:
        frame.assign(reader_.frame().data(), reader_.frame().data() + reader_.frame().size());
        return true;
      case DumpReader::Step::End:
        break;
      case DumpReader::Step::Cut:
        std::fprintf(stderr,
                     "orlim-sim: %s: incomplete frame at byte %llu at the end of the file, "
                     "skipped\n",
                     files_[index_ - 1].c_str(), static_cast<unsigned long long>(reader_.offset()));
        break;
      case DumpReader::Step::Failed:
        std::fprintf(stderr, "orlim-sim: %s, the rest of the file skipped\n",
                     reader_.error().c_str());
        break;
    }
    open_ = false;
  }
}

}  // namespace orlim::sim
