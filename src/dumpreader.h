#pragma once
// DumpReader: walks the frames of a dump file, as the recorder wrote them.
//
// A dump file is frames back to back with nothing between them: read an 8-byte
// header, take the body length from its bytes 0 and 1, read that many bytes,
// repeat. A file that ends inside a frame (in its header or its body) was cut,
// and the reader says where.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tcpmessage.h"

namespace orlim {

class DumpReader {
 public:
  enum class Step {
    Frame,   // frame() is the next frame, found at offset()
    End,     // the file ended right after a whole frame, or was empty
    Cut,     // the file ends inside the frame at offset(): see wanted() and present()
    Failed,  // a read error: error() says which
  };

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
  std::uint64_t offset() const { return offset_; }
  // For a cut: the size of the whole frame, header and body, as its length
  // bytes announce it (8, the header alone, when not even those two bytes are
  // there), and how many bytes of it the file holds.
  std::size_t wanted() const { return wanted_; }
  std::size_t present() const { return present_; }
  const std::string& error() const { return error_; }

 private:
  Step finish(Step step) { return last_ = step; }

  int fd_ = -1;
  bool owned_ = false;
  std::string path_;
  std::unique_ptr<BufferedReader> reader_;
  TcpMessage frame_;
  std::uint64_t offset_ = 0;
  std::uint64_t next_ = 0;
  std::size_t wanted_ = 0;
  std::size_t present_ = 0;
  std::string error_;
  Step last_ = Step::Frame;
};

// A dump file's name as the recorder makes it: "rec-" ... ".eth".
bool isDumpFileName(std::string_view name);

// The dump files of a folder: its regular files with a dump file's name, in
// name order. The names carry the local date and minute, zero-padded from the
// year down, so name order is recording order (as long as the wall clock was
// never set back). On failure returns false with `error` set to
// "read FOLDER: reason"; a folder without dump files is no failure here.
bool listDumpFiles(const std::string& folder, std::vector<std::string>& files, std::string& error);

}  // namespace orlim
