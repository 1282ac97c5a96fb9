// The dump file writer.
//
// One task, the service runner's, runs start(): it alone touches the open file
// and the creation instant, so nothing here takes a lock. The radar client and
// the control server fill the dump queue from their own tasks; a slow disk
// holds them up only once that queue is full. The writer keeps no timer: the
// rotation test is made when a frame arrives, and a quiet link leaves the
// current file open and makes no empty files.
//
// The frames waiting in the queue are appended together with one writev(2) to
// a file opened with O_APPEND, with no buffering of our own and no sync. A
// write that fails part-way is cut back to the last whole frame: a partial
// frame would shift every later frame of that file to the wrong offset. For
// the same reason a file of an earlier run, opened again within its minute,
// is walked first, and a frame cut short at its end is removed.
//
// With an index, the records of the whole frames follow the frames with one
// more write (relay/indexfile.h); the frames' offsets come from the size of
// the file, which this task alone appends to. While the recorder is behind
// (its queue still holds frames after a full batch), the records of several
// batches go out together, up to kIndexHoldBytes: at full speed a write per
// batch would cost the recorder as much again in system calls. A crash can
// then leave more frames without records, never a record without its frame.

#include "recorder/tcpmessagewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>

#include "base/fatal.h"
#include "base/net.h"
#include "frame/batchwrite.h"
#include "frame/dumpindex.h"
#include "frame/dumpreader.h"
#include "log/log.h"

namespace orlim {
namespace {

// The most records held back while the recorder is behind: about 2,700
// frames.
constexpr std::size_t kIndexHoldBytes = 64 * 1024;

class SystemDumpClock final : public DumpClock {
 public:
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
};

std::tm localTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Writes every buffer, resuming after short writes. Stops at the first error,
// with the bytes written before it.
net::IoResult writevFile(int fd, struct iovec* iov, std::size_t count) {
  std::size_t done = 0;
  while (count > 0) {
    const int n = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t written = ::writev(fd, iov, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (written == 0) return {done, EIO};  // no progress and no reason: give up rather than spin
    done += static_cast<std::size_t>(written);
    net::skipWritten(iov, count, static_cast<std::size_t>(written));
  }
  return {done, 0};
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last component ("a/b" for "a/b/c/"); empty when there is none.
std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {};
  std::size_t parentEnd = slash;
  while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
  return path.substr(0, parentEnd == 0 ? 1 : parentEnd);
}

// A run that ended while writing (killed, or the power lost) can leave the
// last frame of a file cut short. Appending after it would shift every later
// frame of the file to the wrong offset, so the cut frame is removed first.
void cutPartialTail(int fd, const std::string& path) {
  FrameWalker walker(fd);
  const WalkStep step = walker.walkToEnd();
  if (step == WalkStep::Failed) {
    log::warnf("Could not check the frames of {}: {}", path, net::errorText(walker.error()));
    return;
  }
  if (step != WalkStep::Cut) return;
  if (::ftruncate(fd, static_cast<off_t>(walker.offset())) != 0) {
    log::errorf("Error writing to file: truncate {}: {}", path, net::errorText(errno));
    return;
  }
  log::warnf("Removed the cut frame at the end of {}: {} bytes", path, walker.present());
}

// The recorder's file in `folder` that was written last (the latest
// modification, then the greater name); empty when there is none. Regular
// files with the recorder's own names only.
std::string newestDumpFile(const std::string& folder) {
  std::error_code ec;
  std::string newest;
  std::filesystem::file_time_type newestTime{};
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (!isRecorderFileName(name) || !it->is_regular_file(typeError) || it->is_symlink(typeError)) {
      continue;
    }
    const auto modified = it->last_write_time(typeError);
    if (typeError) continue;
    if (newest.empty() || std::tie(modified, name) > std::tie(newestTime, newest)) {
      newest = name;
      newestTime = modified;
    }
  }
  return newest.empty() ? std::string() : folder + newest;
}

}  // namespace

const DumpClock& systemDumpClock() {
  static const SystemDumpClock* clock = new SystemDumpClock();
  return *clock;
}

DumpFile& DumpFile::operator=(DumpFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void DumpFile::close() {
  if (fd_ >= 0) (void)::close(fd_);  // a failure to close changes nothing we could mend
  fd_ = -1;
  path_.clear();
}

std::string dumpFileName(std::chrono::system_clock::time_point dateTime) {
  const std::tm tm = localTime(dateTime);
  return fmt::format("rec-{:04}{:02}{:02}-{:02}{:02}.eth", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::int64_t rotationLimitMillis(std::int64_t rotateTimeout) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerMilli;
  if (rotateTimeout > kMax) return kMax;
  if (rotateTimeout < -kMax) return -kMax;
  return rotateTimeout;
}

bool makeDumpFolder(const std::string& folder, std::string& error) {
  if (folder.empty()) {
    error = "dump.folder is empty";
    return false;
  }
  if (isFolder(folder)) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    error = "mkdir " + folder + ": " + net::errorText(ENOTDIR);
    return false;
  }
  const std::string parent = parentOf(folder);
  if (!parent.empty() && parent != folder && !makeDumpFolder(parent, error)) return false;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    if (isFolder(folder)) return true;  // made by someone else meanwhile
    error = "mkdir " + folder + ": " + net::errorText(err);
    return false;
  }
  return true;
}

TcpMessageWriter::TcpMessageWriter(std::string folder, std::int64_t rotateTimeout,
                                   MessageChannel& dumpChannel, const DumpClock& clock, bool index)
    : folder_(std::move(folder)),
      rotateTimeout_(rotateTimeout),
      dumpChannel_(dumpChannel),
      clock_(clock),
      indexed_(index),
      creationTime_{clock.wallNow(), clock.monotonicNow()} {
  index_.setErrorLog(&writeErrors_);
}

std::string TcpMessageWriter::name() const {
  return fmt::format("Tcp message writer ({})", folder_);
}

void TcpMessageWriter::start() {
  // When a frame and the shutdown signal are both ready, the signal wins: the
  // radar client may keep the queue full for ever, and the shutdown must end.
  const std::stop_token token = shutdownCh_.get_token();
  TaskRun run(beat_);
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  repairNewestFile();
  if (retention_) retention_->request(file_.path());
  while (!token.stop_requested()) {
    const bool received = [&] {
      DesignedWait wait(beat_);
      return dumpChannel_.receiveAll(batch, kMaxBatch, token);
    }();
    if (!received) break;
    record(batch);
    // A batch short of the most that receiveAll takes emptied the queue.
    if (batch.size() < kMaxBatch || index_.pendingBytes() >= kIndexHoldBytes) flushIndex();
    batch.clear();
  }
  flushIndex();
  file_.close();
  index_.close();
}

// A run that was killed while writing leaves the last frame of its newest file
// cut short, and, with an index, records of frames that never came whole. A
// later run mends the file it opens; this mends the newest file even when the
// next run begins another one, so that no recording stays cut.
void TcpMessageWriter::repairNewestFile() {
  const std::string path = newestDumpFile(folder_);
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    log::warnf("Could not check the frames of {}: {}", path, net::errorText(errno));
    return;
  }
  const DumpFile file(fd, path);
  cutPartialTail(file.fd(), path);
  std::error_code ec;
  if (!std::filesystem::exists(indexPathFor(path), ec)) return;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return;
  IndexFile index;
  index.setErrorLog(&writeErrors_);
  if (index.open(path, static_cast<std::uint64_t>(st.st_size))) index.close();
}

void TcpMessageWriter::setRetention(DumpRetention retention) {
  retention_ = std::make_unique<RetentionTask>(std::move(retention),
                                               [&clock = clock_] { return clock.wallNow(); });
}

void TcpMessageWriter::write(const TcpMessage& data) { write(std::span(&data, 1)); }

void TcpMessageWriter::write(std::span<const TcpMessage> frames) {
  record(frames);
  flushIndex();
}

void TcpMessageWriter::flushIndex() {
  if (index_.isOpen() && !index_.flush()) counts_.writeErrors.add();
}

void TcpMessageWriter::record(std::span<const TcpMessage> frames) {
  if (frames.empty()) return;
  const auto now = clock_.monotonicNow();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - creationTime_.monotonic);
  if (!file_.isOpen() || elapsed.count() > rotationLimitMillis(rotateTimeout_)) {
    flushIndex();  // the records waiting belong to the index being closed
    creationTime_ = {clock_.wallNow(), now};
    file_ = nextFile(folder_, creationTime_.wall, std::move(file_));
    if (retention_) retention_->request(file_.path());
    counts_.filesBegun.add();
    struct stat st {};
    counts_.fileSize.set(::fstat(file_.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                       : 0);
    // The dump file's cut tail is gone: its size is that of its whole frames.
    if (indexed_ && !index_.open(file_.path(), counts_.fileSize.get())) counts_.writeErrors.add();
  }
  // A frame whose write fails is cut off and reported, and the writer goes on
  // with the next one, as if each frame had been written on its own.
  while (!frames.empty()) {
    const std::size_t whole = append(frames);
    if (whole == frames.size()) break;
    frames = frames.subspan(whole + 1);
  }
}

std::size_t TcpMessageWriter::append(std::span<const TcpMessage> frames) {
  // This task alone appends to the file, so the frames start at its size.
  const std::uint64_t offset = index_.isOpen() ? counts_.fileSize.get() : 0;
  fillBuffers(frames, iov_);
  const net::IoResult result = writevFile(file_.fd(), iov_.data(), iov_.size());
  const auto [whole, partial] = progressOf(frames, result.bytes);
  if (index_.isOpen()) index_.add(frames.first(whole), offset);
  counts_.frames.add(whole);
  counts_.bytes.add(result.bytes - partial);
  counts_.fileSize.add(result.bytes - partial);
  if (result.ok()) {
    writeErrors_.succeeded(file_.path());
    return whole;
  }
  counts_.writeErrors.add();
  // Cut the partial frame off before the error is reported, so that whoever
  // reads the line finds the file whole. This task alone appends to the file,
  // so it grew by exactly the bytes written.
  if (partial > 0) {
    struct stat st {};
    int cutErr = 0;
    if (::fstat(file_.fd(), &st) != 0 ||
        (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(partial) &&
         ::ftruncate(file_.fd(), st.st_size - static_cast<off_t>(partial)) != 0)) {
      cutErr = errno;
    }
    if (cutErr != 0) {
      counts_.fileSize.add(partial);  // the cut part stays in the file
      writeErrors_.failed(fmt::format("Error writing to file: truncate {}: {}", file_.path(),
                                      net::errorText(cutErr)));
    }
  }
  writeErrors_.failed(
      fmt::format("Error writing to file: write {}: {}", file_.path(), net::errorText(result.err)));
  return whole;
}

DumpFile TcpMessageWriter::nextFile(const std::string& folder,
                                    std::chrono::system_clock::time_point dateTime,
                                    DumpFile prevFile) {
  struct stat left {};
  if (!prevFile.isOpen() || ::fstat(prevFile.fd(), &left) != 0) left = {};
  prevFile.close();
  std::string path = folder + dumpFileName(dateTime);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) log::panic("open " + path + ": " + net::errorText(errno));
  // A file reopened just as this writer left it holds whole frames: walking it
  // again on every reopen within the minute would cost ever more.
  struct stat found {};
  if (::fstat(fd, &found) == 0 && S_ISREG(found.st_mode) && found.st_size > 0 &&
      !(found.st_dev == left.st_dev && found.st_ino == left.st_ino &&
        found.st_size == left.st_size)) {
    cutPartialTail(fd, path);
  }
  return DumpFile(fd, std::move(path));
}

std::unique_ptr<TcpMessageWriter> createMessageWriter(const std::string& folder,
                                                      std::int64_t rotateTimeout,
                                                      MessageChannel& dumpChannel,
                                                      const DumpClock& clock, bool index) {
  std::string error;
  // A start-up failure that ends the process before the services run.
  if (!makeDumpFolder(folder, error)) failProcessDated(error);
  std::string slashed = folder;
  if (slashed.empty() || slashed.back() != '/') slashed += '/';
  return std::make_unique<TcpMessageWriter>(std::move(slashed), rotateTimeout, dumpChannel, clock,
                                            index);
}

}  // namespace orlim
