/*
 * Walks the frames of a dump file inside one reused block and hands them out as messages.
 * FrameWalker does the reading: next() steps over one frame and calls fill() when the block
 * doesn't hold it whole, and walkToEnd() skips through the rest. DumpReader wraps a walker, copies
 * each frame out and puts errors into words. The walker remembers the step that ended the walk, so
 * a new walk needs open() or attach() again.
 */
#include "frame/dumpreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/net.h"

namespace orlim {

namespace {

std::size_t frameSize(const std::uint8_t* header) { return kHeaderSize + bodyLengthOf(header); }

}  // namespace

FrameWalker::FrameWalker(int fd)
    : fd_(fd), block_(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize)) {}

// Reads until `need` bytes from offset_ on are in the block, taking as much as there is room for.
// True also comes back at the end of the file, so callers must check held() again. `need` can't
// exceed kBlockSize, as the frame has to fit in the block whole.
bool FrameWalker::fill(std::size_t need) {
  // Keep the bytes from offset_ on (less than one frame) at the front.
  const std::size_t keep = held();
  if (keep > 0 && offset_ != blockStart_) {
    // The two ranges may overlap, hence memmove. With blockStart_ 1000, offset_ 1900 and 50 bytes
    // held, bytes 900 to 949 move to the front.
    std::memmove(block_.get(), block_.get() + (offset_ - blockStart_), keep);
  }
  // Changed only after the move, which needs the old start.
  blockStart_ = offset_;
  blockLength_ = keep;
  while (blockLength_ < need) {
    const net::IoResult r =
        net::readSome(fd_, block_.get() + blockLength_, kBlockSize - blockLength_);
    if (!r.ok()) {
      error_ = r.err;
      return false;
    }
    if (r.bytes == 0) break;
    blockLength_ += r.bytes;
  }
  return true;
}

WalkStep FrameWalker::next() {
  if (last_ != WalkStep::Frame) return last_;
  offset_ = next_;
  if (held() < kHeaderSize && !fill(kHeaderSize)) return finish(WalkStep::Failed);
  if (held() < kHeaderSize) {
    if (held() == 0) return finish(WalkStep::End);
    // With its two length bytes present, a cut header still tells the whole size.
    const std::uint8_t* header = block_.get() + (offset_ - blockStart_);
    wanted_ = held() >= 2 ? frameSize(header) : kHeaderSize;
    present_ = held();
    return finish(WalkStep::Cut);
  }
  // The header's place is worked out afresh, since fill() may have moved it to the front of the
  // block.
  wanted_ = frameSize(block_.get() + (offset_ - blockStart_));
  if (held() < wanted_ && !fill(wanted_)) return finish(WalkStep::Failed);
  if (held() < wanted_) {
    present_ = held();
    return finish(WalkStep::Cut);
  }
  next_ = offset_ + wanted_;
  return WalkStep::Frame;
}

WalkStep FrameWalker::walkToEnd() {
  if (last_ != WalkStep::Frame) return last_;
  for (;;) {
    // The whole frames of the block, one header each, in a loop of their own;
    // next() reads on where the block ends and tells the end from a cut.
    const std::uint8_t* block = block_.get();
    // next_ never lies beyond the bytes in the block, so the unsigned subtractions below can't
    // wrap.
    std::size_t at = static_cast<std::size_t>(next_ - blockStart_);
    while (blockLength_ - at >= kHeaderSize) {
      const std::size_t size = frameSize(block + at);
      // A frame that runs past the block is left to next(), which refills and steps over it; the
      // loop then carries on with the new block.
      if (blockLength_ - at < size) break;
      at += size;
    }
    next_ = blockStart_ + at;
    const WalkStep step = next();
    if (step != WalkStep::Frame) return step;
  }
}

DumpReader::~DumpReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool DumpReader::open(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + net::errorText(errno);
    return false;
  }
  attach(fd);
  // Must follow attach(), which resets ownership and path.
  owned_ = true;
  path_ = path;
  return true;
}

void DumpReader::attach(int fd) {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = fd;
  owned_ = false;
  path_.clear();
  // A new walker starts at offset 0 with no final step, so reading can begin again after an end or
  // a failure.
  walker_ = std::make_unique<FrameWalker>(fd);
  frame_ = TcpMessage();
  error_.clear();
}

DumpReader::Step DumpReader::next() {
  if (!walker_) {
    error_ = "no file";
    return Step::Failed;
  }
  frame_ = TcpMessage();
  const Step step = walker_->next();
  if (step == Step::Frame) {
    // Copied because the walker overwrites its block as it reads on. After any other step frame_
    // stays empty.
    frame_ = TcpMessage::copyOf(walker_->frame());
  } else if (step == Step::Failed) {
    error_ = "read " + (path_.empty() ? std::string("dump file") : path_) + ": " +
             net::errorText(walker_->error());
  }
  return step;
}

bool isDumpFileName(std::string_view name) {
  return name.size() > 8 && name.starts_with("rec-") && name.ends_with(".eth");
}

bool isRecorderFileName(std::string_view name) {
  constexpr std::string_view kShape = "rec-99999999-9999.eth";
  if (name.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    // A 9 in the shape stands for any digit, and other characters must match exactly. Only the
    // form is checked, not the calendar: "rec-20211399-0000.eth" passes.
    if (kShape[i] == '9' ? !digit : name[i] != kShape[i]) return false;
  }
  return true;
}

bool listDumpFiles(const std::string& folder, std::vector<std::string>& files, std::string& error) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // An entry whose type can't be read counts as no regular file and is passed over; only a
    // failure of the iteration itself reaches ec.
    std::error_code typeError;
    if (it->is_regular_file(typeError) && isDumpFileName(it->path().filename().string())) {
      found.push_back(it->path().string());
    }
  }
  if (ec) {
    error = "read " + folder + ": " + net::errorText(ec.value());
    return false;
  }
  // Sorts this folder's files alone; what `files` already held stays in front, and on failure it
  // is unchanged.
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

}  // namespace orlim
