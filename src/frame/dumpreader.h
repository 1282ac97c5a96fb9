#pragma once
// Walking the frames of a dump file, as the recorder wrote them.
//
// A dump file is frames back to back with nothing between them: read an 8-byte
// header, take the body length from its bytes 0 and 1, skip or read that many
// bytes, repeat. A file that ends inside a frame (in its header or its body)
// was cut, and the walk says where.
//
// FrameWalker does the walk over a descriptor with large reads; DumpReader
// hands out each frame it finds. The recorder uses the walker alone, to find a
// cut tail before it appends to a file of an earlier run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/tcpmessage.h"

namespace orlim {

enum class WalkStep {
  Frame,   // a whole frame starts at offset()
  End,     // the file ended right after a whole frame, or was empty
  Cut,     // the file ends inside the frame at offset(): see wanted() and present()
  Failed,  // a read error: error() is its errno
};

// Reads from the descriptor's current position onward (the start, for a file
// just opened) in blocks of kBlockSize, moving forward only, so that pipes
// serve as well as files. The descriptor stays the caller's.
class FrameWalker {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;
  static_assert(kBlockSize >= kMaxFrameSize, "a whole frame must fit in one block");

  explicit FrameWalker(int fd);

  // Steps to the next frame. After End, Cut or Failed, every further call repeats it.
  WalkStep next();
  // Steps over every whole frame without stopping at each; returns End, Cut or
  // Failed. offset() is then the length of the whole frames at the file's start.
  WalkStep walkToEnd();

  // Where the current frame (or the cut one, or the end) lies in the file.
  std::uint64_t offset() const { return offset_; }
  // The current whole frame, header included; valid until the next step.
  std::span<const std::uint8_t> frame() const {
    return {block_.get() + (offset_ - blockStart_), wanted_};
  }
  // For a cut: the size of the whole frame as its length bytes announce it (8, the
  // header alone, when not even those two bytes are there), and how many bytes of it the
  // file holds.
  std::size_t wanted() const { return wanted_; }
  std::size_t present() const { return present_; }
  int error() const { return error_; }

 private:
  // Bytes held from offset_ on.
  std::size_t held() const {
    return static_cast<std::size_t>(blockStart_ + blockLength_ - offset_);
  }
  // Reads until `need` bytes from offset_ on are held, or the file ends. False on a read error.
  bool fill(std::size_t need);
  WalkStep finish(WalkStep step) { return last_ = step; }

  int fd_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint64_t blockStart_ = 0;  // the file offset of block_[0]
  std::size_t blockLength_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t next_ = 0;
  std::size_t wanted_ = 0;
  std::size_t present_ = 0;
  int error_ = 0;
  WalkStep last_ = WalkStep::Frame;
};

class DumpReader {
 public:
  using Step = WalkStep;

  DumpReader() = default;
  ~DumpReader();
  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  // Opens a file; on failure returns false with `error` set to "open PATH: reason".
  bool open(const std::string& path, std::string& error);
  // Reads from a descriptor that the caller keeps open.
  void attach(int fd);

  // Reads the next frame. After End, Cut or Failed, every further call repeats it.
  Step next();

  const TcpMessage& frame() const { return frame_; }
  // Where the last frame (or the cut one) starts in the file.
  std::uint64_t offset() const { return walker_ ? walker_->offset() : 0; }
  // For a cut: the size of the whole frame as its length bytes announce it (8, the
  // header alone, when not even those two bytes are there), and how many bytes of it the
  // file holds.
  std::size_t wanted() const { return walker_ ? walker_->wanted() : 0; }
  std::size_t present() const { return walker_ ? walker_->present() : 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string path_;
  std::unique_ptr<FrameWalker> walker_;
  TcpMessage frame_;
  std::string error_;
};

// A dump file's name as the recorder makes it: "rec-" ... ".eth".
bool isDumpFileName(std::string_view name);
// Exactly the name the recorder gives a file: "rec-YYYYMMDD-HHMM.eth" (8 and
// 4 digits). What the relay removes or repairs on its own has such a name.
bool isRecorderFileName(std::string_view name);

// The dump files of a folder: its regular files with a dump file's name, in
// name order. The names carry the local date and minute, zero-padded from the
// year down, so name order is recording order (as long as the wall clock was
// never set back). On failure returns false with `error` set to
// "read FOLDER: reason"; a folder without dump files is no failure here.
bool listDumpFiles(const std::string& folder, std::vector<std::string>& files, std::string& error);

}  // namespace orlim
