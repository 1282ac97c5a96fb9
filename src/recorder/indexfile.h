#pragma once
// IndexFile: the index beside the dump file being written, with one record per
// frame: where it lies in the dump file, when it was received, its length,
// type and direction (frame/dumpindex.h fixes the layout).
//
// The dump writer appends a batch's frames to the dump file first and then
// their records here, with one more write, so a crash leaves at worst frames
// without records, never a record without its frame. A power loss may still
// write the two files' pages in any order; so an index that already holds
// bytes when it is opened (a restart within the minute of its name) is first
// cut back to the records that point at whole frames of its dump file.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/tcpmessage.h"
#include "recorder/writeerrorlog.h"

namespace orlim {

class IndexFile {
 public:
  IndexFile() = default;
  ~IndexFile() { close(); }
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // Closes the current index and opens the one beside `dumpPath` (appending,
  // created with mode 0666 before the umask), whose dump file holds
  // `dumpLength` bytes of whole frames. A new or empty index gets its header.
  // One that already holds bytes, other than the index just closed as it was
  // left, keeps its header and the longest run of records, in the frames'
  // order, that point within those bytes; an index without a whole header of
  // ours is begun again (its records cannot be trusted); one of another
  // version is left alone and gets no records. Each repair is logged as a
  // warning. False on a failure (logged at error level): the dump file then
  // has no index until the next one is opened.
  bool open(const std::string& dumpPath, std::uint64_t dumpLength);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Adds the records of frames written whole to the dump file, the first at
  // `offset`; they are written at the next flush().
  void add(std::span<const TcpMessage> frames, std::uint64_t offset);
  // Writes the records added since the last flush, with one write. On a
  // failure (logged at error level) the records that did not reach the file
  // whole are lost, a cut one is removed again, and false is returned; an
  // index that cannot be cut back is closed.
  bool flush();
  // Bytes of the records added and not yet written.
  std::size_t pendingBytes() const { return pending_.size(); }
  // Where the failed writes are reported, rate-limited; unset: each is logged.
  void setErrorLog(WriteErrorLog* errors) { errors_ = errors; }

 private:
  // Makes the index just opened agree with its dump file; false on a failure.
  bool repair(std::uint64_t size, std::uint64_t dumpLength);
  bool writeHeader();
  // Logs the failed operation and closes the index without remembering it.
  void fail(const char* operation, int err);
  void reportError(const std::string& line);
  void drop();

  // The file that close() left, so that reopening it unchanged skips the repair.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
  };

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;  // the header and the whole records written
  std::vector<std::uint8_t> pending_;
  Identity left_;
  WriteErrorLog* errors_ = nullptr;
};

}  // namespace orlim
