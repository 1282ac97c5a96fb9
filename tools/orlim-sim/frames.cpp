#include "frames.h"

#include <cerrno>
#include <cstring>

#include "net.h"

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

Replay::Replay(std::vector<std::string> files) : files_(std::move(files)) {}

Replay::~Replay() {
  if (file_) std::fclose(file_);
}

bool Replay::check(std::string& error) const {
  for (const std::string& name : files_) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
      error = name + ": " + net::errorText(errno);
      return false;
    }
    std::fclose(f);
  }
  return true;
}

bool Replay::openNext() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  while (index_ < files_.size()) {
    const std::string& name = files_[index_++];
    file_ = std::fopen(name.c_str(), "rb");
    offset_ = 0;
    if (file_) return true;
    std::fprintf(stderr, "orlim-sim: %s: %s, skipped\n", name.c_str(), net::errorText(errno).c_str());
  }
  return false;
}

bool Replay::next(std::vector<std::uint8_t>& frame) {
  for (;;) {
    if (!file_ && !openNext()) return false;
    std::uint8_t header[8];
    const std::size_t got = std::fread(header, 1, sizeof header, file_);
    std::size_t length = 0;
    if (got == sizeof header) {
      length = header[0] | (header[1] << 8);
      frame.assign(header, header + sizeof header);
      frame.resize(sizeof header + length);
      if (std::fread(frame.data() + sizeof header, 1, length, file_) == length) {
        offset_ += frame.size();
        return true;
      }
    }
    if (got > 0) {
      std::fprintf(stderr,
                   "orlim-sim: %s: incomplete frame at byte %llu at the end of the file, skipped\n",
                   files_[index_ - 1].c_str(), static_cast<unsigned long long>(offset_));
    }
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace orlim::sim
