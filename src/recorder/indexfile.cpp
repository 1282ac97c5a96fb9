#include "recorder/indexfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/net.h"
#include "frame/dumpindex.h"
#include "log/log.h"

namespace orlim {
namespace {

// Records read at once while an index is checked: about 1 MiB.
constexpr std::size_t kRecordsPerRead = (1 << 20) / kIndexRecordSize;

// Reads exactly `size` bytes at `offset`; false with errno set on a failure or
// a file that ends sooner.
bool readAt(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // shorter than fstat said: someone else changes the file
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes every byte (a file opened for appending), resuming after short
// writes; stops at the first error, with the bytes written before it.
net::IoResult writeFile(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (n == 0) return {done, EIO};  // no progress and no reason: give up rather than spin
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

enum class HeaderKind { Ours, OtherVersion, None };

// A header cut short is none: it was ours, written by a run that ended.
HeaderKind headerKind(std::span<const std::uint8_t> header) {
  if (isIndexHeader(header)) return HeaderKind::Ours;
  const bool magic = header.size() >= kIndexHeaderSize &&
                     std::equal(kIndexMagic.begin(), kIndexMagic.end(), header.begin());
  return magic ? HeaderKind::OtherVersion : HeaderKind::None;
}

// The lengths of an index file and of its dump file (whole frames only).
struct FileLengths {
  std::uint64_t index = 0;
  std::uint64_t dump = 0;
};

// How many bytes from the index's start, past its header, hold records that
// agree with the dump file's whole frames: each decodes, stands after the
// frame of the record before it, and covers a whole frame. Nothing on a read
// error (errno set).
std::optional<std::uint64_t> agreeingLength(int fd, FileLengths lengths) {
  const std::uint64_t size = lengths.index;
  const std::uint64_t dumpLength = lengths.dump;
  auto block = std::make_unique<std::uint8_t[]>(kRecordsPerRead * kIndexRecordSize);
  std::uint64_t at = kIndexHeaderSize;
  std::uint64_t frameEnd = 0;  // where the frame of the last good record ends
  while (size - at >= kIndexRecordSize) {
    const std::size_t records = static_cast<std::size_t>(
        std::min<std::uint64_t>((size - at) / kIndexRecordSize, kRecordsPerRead));
    if (!readAt(fd, block.get(), records * kIndexRecordSize, at)) return std::nullopt;
    for (std::size_t i = 0; i < records; ++i) {
      const std::optional<IndexRecord> record =
          decodeIndexRecord(std::span<const std::uint8_t, kIndexRecordSize>(
              block.get() + i * kIndexRecordSize, kIndexRecordSize));
      if (!record || record->offset < frameEnd || record->length < kHeaderSize ||
          record->length > kMaxFrameSize || record->length > dumpLength ||
          record->offset > dumpLength - record->length) {
        return at;
      }
      frameEnd = record->offset + record->length;
      at += kIndexRecordSize;
    }
  }
  return at;
}

}  // namespace

bool IndexFile::open(const std::string& dumpPath, std::uint64_t dumpLength) {
  close();
  pending_.clear();
  path_ = indexPathFor(dumpPath);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    fail("open", errno);
    return false;
  }
  struct stat found {};
  if (::fstat(fd_, &found) != 0) {
    fail("stat", errno);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(found.st_size);
  // Just as this writer left it: whole records of whole frames.
  if (found.st_dev == left_.dev && found.st_ino == left_.ino && found.st_size == left_.size) {
    size_ = size;
    return true;
  }
  size_ = 0;
  if (size == 0) return writeHeader();
  return repair(size, dumpLength);
}

bool IndexFile::repair(std::uint64_t size, std::uint64_t dumpLength) {
  IndexHeaderBytes header{};
  const std::size_t present =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, header.size()));
  if (!readAt(fd_, header.data(), present, 0)) {
    fail("read", errno);
    return false;
  }
  switch (headerKind(std::span(header.data(), present))) {
    case HeaderKind::OtherVersion:
      log::warnf("Left the index {} as it is: not of version {}; its dump file gets no records",
                 path_, kIndexVersion);
      drop();
      return true;
    case HeaderKind::None:
      if (::ftruncate(fd_, 0) != 0) {
        fail("truncate", errno);
        return false;
      }
      log::warnf("Began the index {} again: it had no whole header ({} bytes dropped)", path_,
                 size);
      return writeHeader();
    case HeaderKind::Ours:
      break;
  }
  const std::optional<std::uint64_t> keep =
      agreeingLength(fd_, {.index = size, .dump = dumpLength});
  if (!keep) {
    fail("read", errno);
    return false;
  }
  if (*keep < size) {
    if (::ftruncate(fd_, static_cast<off_t>(*keep)) != 0) {
      fail("truncate", errno);
      return false;
    }
    log::warnf("Removed the index records without a whole frame at the end of {}: {} bytes", path_,
               size - *keep);
  }
  size_ = *keep;
  return true;
}

bool IndexFile::writeHeader() {
  const IndexHeaderBytes header = encodeIndexHeader();
  const net::IoResult result = writeFile(fd_, header.data(), header.size());
  if (!result.ok()) {
    // A cut header is begun again at the next opening.
    fail("write", result.err);
    return false;
  }
  size_ = header.size();
  return true;
}

void IndexFile::close() {
  if (fd_ < 0) return;
  struct stat st {};
  left_ = ::fstat(fd_, &st) == 0 ? Identity{st.st_dev, st.st_ino, st.st_size} : Identity{};
  (void)::close(fd_);  // a failure to close changes nothing we could mend
  fd_ = -1;
  path_.clear();
}

void IndexFile::fail(const char* operation, int err) {
  reportError(
      fmt::format("Error writing to file: {} {}: {}", operation, path_, net::errorText(err)));
  drop();
}

void IndexFile::reportError(const std::string& line) {
  if (errors_ != nullptr) {
    errors_->failed(line);
  } else {
    log::errorf("{}", line);
  }
}

void IndexFile::drop() {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
  path_.clear();
  left_ = {};  // checked again when it is next opened
}

void IndexFile::add(std::span<const TcpMessage> frames, std::uint64_t offset) {
  std::size_t at = pending_.size();
  pending_.resize(at + frames.size() * kIndexRecordSize);
  for (const TcpMessage& frame : frames) {
    const IndexRecordBytes record =
        encodeIndexRecord({offset, frame.receivedNanos(), static_cast<std::uint32_t>(frame.size()),
                           frame.type(), frame.direction()});
    std::copy(record.begin(), record.end(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    at += kIndexRecordSize;
    offset += frame.size();
  }
}

bool IndexFile::flush() {
  if (pending_.empty() || fd_ < 0) return true;
  const net::IoResult result = writeFile(fd_, pending_.data(), pending_.size());
  pending_.clear();
  // The records that reached the file whole stay; a cut one would shift every
  // later record, so it goes again.
  const std::size_t cut = result.bytes % kIndexRecordSize;
  size_ += result.bytes - cut;
  if (result.ok()) {
    if (errors_ != nullptr) errors_->succeeded(path_);
    return true;
  }
  if (cut > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    reportError(
        fmt::format("Error writing to file: truncate {}: {}", path_, net::errorText(errno)));
    fail("write", result.err);  // closed: its next opening cuts the record off
    return false;
  }
  reportError(
      fmt::format("Error writing to file: write {}: {}", path_, net::errorText(result.err)));
  return false;
}

}  // namespace orlim
