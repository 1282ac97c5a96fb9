/*
 * Reads a dump file frame by frame through a buffered reader and lists the dump files of a folder.
 * open() or attach() sets the source and resets all state; next() then reads a header, the body it
 * announces, and moves on. The first result other than Frame is kept in last_ and returned from
 * then on, until a new source is set.
 */
#include "dumpreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "net.h"

namespace orlim {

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
  // Set after attach(), which clears both the ownership and the path.
  owned_ = true;
  path_ = path;
  return true;
}

void DumpReader::attach(int fd) {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = fd;
  owned_ = false;
  path_.clear();
  reader_ = std::make_unique<BufferedReader>(fd);
  frame_ = TcpMessage();
  offset_ = next_ = 0;
  wanted_ = present_ = 0;
  error_.clear();
  last_ = Step::Frame;
}

DumpReader::Step DumpReader::next() {
  if (last_ != Step::Frame) return last_;
  if (!reader_) {
    error_ = "no file";
    return finish(Step::Failed);
  }
  frame_ = TcpMessage();
  offset_ = next_;
  auto failed = [&](const ReadError& error) {
    error_ = "read " + (path_.empty() ? std::string("dump file") : path_) + ": " + error.text();
    return finish(Step::Failed);
  };

  std::uint8_t header[kHeaderSize];
  ReadError error;
  std::size_t got = reader_->readFull(header, kHeaderSize, error);
  // A short read without an error is the end of the file. With 3 bytes left that announce a body
  // of 16, wanted_ is 24 and present_ is 3.
  if (got < kHeaderSize) {
    if (error.err != 0) return failed(error);
    if (got == 0) return finish(Step::End);
    // With its two length bytes present, a cut header still tells the whole size.
    wanted_ = got >= 2 ? kHeaderSize + (header[0] | (header[1] << 8)) : kHeaderSize;
    present_ = got;
    return finish(Step::Cut);
  }
  // The low byte comes first: 0x2C, 0x01 is 300, a frame of 308 bytes with its header.
  const std::size_t length = header[0] | (header[1] << 8);
  std::vector<std::uint8_t> bytes(kHeaderSize + length);
  std::copy(header, header + kHeaderSize, bytes.begin());
  got = reader_->readFull(bytes.data() + kHeaderSize, length, error);
  if (got < length) {
    if (error.err != 0) return failed(error);
    wanted_ = kHeaderSize + length;
    present_ = kHeaderSize + got;
    return finish(Step::Cut);
  }
  frame_ = TcpMessage::copyOf(bytes);
  // Moves on only past a whole frame, so after a cut offset_ still names the start of the cut
  // frame.
  next_ = offset_ + bytes.size();
  return Step::Frame;
}

// The two ends take 8 characters, so at least one must stand between them.
bool isDumpFileName(std::string_view name) {
  return name.size() > 8 && name.starts_with("rec-") && name.ends_with(".eth");
}

bool listDumpFiles(const std::string& folder, std::vector<std::string>& files, std::string& error) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so an entry whose type can't be read is skipped and doesn't end the
    // listing.
    std::error_code typeError;
    if (it->is_regular_file(typeError) && isDumpFileName(it->path().filename().string())) {
      found.push_back(it->path().string());
    }
  }
  if (ec) {
    error = "read " + folder + ": " + net::errorText(ec.value());
    return false;
  }
  std::sort(found.begin(), found.end());
  // Appended only after success: a failure leaves `files` untouched, and entries already there
  // keep their place in front.
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

}  // namespace orlim
