#pragma once
// TcpMessageWriter: records every frame of the dump queue into dump files.
//
// Files are named "rec-YYYYMMDD-HHMM.eth" after the local minute in which they
// are opened and hold the frames back to back, exactly as they travelled. A
// new file is started when a frame arrives more than rotateTimeout
// milliseconds (on the monotonic clock) after the current file was opened.
// With an index, each dump file has "rec-YYYYMMDD-HHMM.idx" beside it, which
// tells when each frame was received and from which side (relay/indexfile.h).

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/counters.h"
#include "frame/queues.h"
#include "frame/tcpmessage.h"
#include "recorder/dumpretention.h"
#include "recorder/indexfile.h"
#include "recorder/retentiontask.h"
#include "recorder/writeerrorlog.h"
#include "service/liveness.h"
#include "service/service.h"

namespace orlim {

// Where the writer reads the time. The real clocks by default; tests supply
// their own to control rotation and file names.
class DumpClock {
 public:
  virtual ~DumpClock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};
// The system's wall clock and monotonic clock; lives for the whole process.
const DumpClock& systemDumpClock();

// One moment on both clocks: the wall clock names the file, the monotonic one
// times the rotation.
struct DumpInstant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};

// An open dump file. Closing it ignores errors.
class DumpFile {
 public:
  DumpFile() = default;
  DumpFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DumpFile() { close(); }
  DumpFile(DumpFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  DumpFile& operator=(DumpFile&& other) noexcept;
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// "rec-20210315-0942.eth" for a file opened at 09:42 local time on 15 March 2021.
std::string dumpFileName(std::chrono::system_clock::time_point dateTime);

// The rotation limit in whole milliseconds. The period is carried as a signed
// 64-bit count of nanoseconds; periods beyond that range (about 292 years
// either way) saturate at its ends instead of wrapping around.
std::int64_t rotationLimitMillis(std::int64_t rotateTimeout);

// Creates `folder` and its missing parents with mode 0700 (before the umask).
// On failure returns false with `error` set to "mkdir PATH: reason".
bool makeDumpFolder(const std::string& folder, std::string& error);

// What the writer has counted since it was made; its task's alone.
struct alignas(kCacheLine) DumpCounts {
  Count frames;       // written whole
  Count bytes;        // of those frames
  Count writeErrors;  // failed writes (each cost one frame, or index records)
  Count filesBegun;   // files opened by rotation or at the first frame
  Count fileSize;     // the current file's size in bytes; 0 before the first
};

class TcpMessageWriter : public Service, public HasShutdownChannel {
 public:
  // `folder` must already end with "/". `index`: keep an index beside each dump file.
  TcpMessageWriter(std::string folder, std::int64_t rotateTimeout, MessageChannel& dumpChannel,
                   const DumpClock& clock, bool index = false);

  // "Tcp message writer (FOLDER/)".
  std::string name() const override;
  // The writer loop: records frames until the shutdown signal, then closes the file.
  void start() override;
  // Does nothing: the shutdown signal alone ends start().
  void stop() override {}
  ShutdownSignal shutdownChannel() override { return shutdownCh_; }

  // Rotates when due, then appends the frames in order. A frame whose write
  // fails is logged and cut back off the file, so it holds whole frames only;
  // the frames after it are still written. With an index, the records of the
  // frames written follow in one write.
  void write(std::span<const TcpMessage> frames);
  void write(const TcpMessage& data);

  // Closes `prevFile`, then opens (appending, creating with mode 0666) the dump
  // file of `folder` named after `dateTime`. A file that cannot be opened ends
  // the process at panic level. A file that already holds bytes, other than
  // the one just closed as it was left, loses a frame cut short at its end.
  static DumpFile nextFile(const std::string& folder,
                           std::chrono::system_clock::time_point dateTime, DumpFile prevFile);

  const std::string& folder() const { return folder_; }
  // The path of the open file; empty when none is open.
  const std::string& currentPath() const { return file_.path(); }
  // The path of the open index; empty when none is open.
  const std::string& currentIndexPath() const { return index_.path(); }
  const DumpCounts& counts() const { return counts_; }
  // The writer task's marks, for the watchdog.
  const TaskBeat& beat() const { return beat_; }

  // Applies `retention` at start and each time a file is begun, in a task of
  // its own (started here) that the recording never waits for; set before
  // start(). std::system_error when the system gives no thread.
  void setRetention(DumpRetention retention);
  // Retention passes that have ended; 0 without retention.
  std::uint64_t retentionPasses() const { return retention_ ? retention_->passes() : 0; }

 private:
  // Appends the frames with as few system calls as the kernel allows. Returns
  // how many went out whole; fewer than all means the next one failed (logged,
  // and its written part cut off).
  std::size_t append(std::span<const TcpMessage> frames);
  // write() without the index's flush: the records wait in the index's buffer.
  void record(std::span<const TcpMessage> frames);
  void flushIndex();
  void repairNewestFile();

  const std::string folder_;
  const std::int64_t rotateTimeout_;
  MessageChannel& dumpChannel_;
  const DumpClock& clock_;
  DumpFile file_;
  const bool indexed_;
  IndexFile index_;  // open beside file_ when indexed_, unless it failed
  DumpInstant creationTime_;
  ShutdownSignal shutdownCh_;
  std::vector<struct iovec> iov_;
  DumpCounts counts_;
  TaskBeat beat_;
  std::unique_ptr<RetentionTask> retention_;
  WriteErrorLog writeErrors_;  // the dump file's and the index's
};

// Creates the dump folder (a failure writes a dated line to standard error and
// ends the process with status 2) and returns a writer for the frames of
// `dumpChannel`.
std::unique_ptr<TcpMessageWriter> createMessageWriter(const std::string& folder,
                                                      std::int64_t rotateTimeout,
                                                      MessageChannel& dumpChannel,
                                                      const DumpClock& clock = systemDumpClock(),
                                                      bool index = false);

}  // namespace orlim
