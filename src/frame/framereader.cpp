#include "frame/framereader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/net.h"
#include "log/log.h"

namespace orlim {

std::string ReadError::text() const {
  if (err != 0) return net::errorText(err);
  return unexpected ? "unexpected EOF" : "EOF";
}

net::IoResult BufferedReader::readSome(void* out, std::size_t size) {
  if (idleTimeout_.count() > 0) {
    pollfd watched{fd_, POLLIN, 0};
    const int millis =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(idleTimeout_.count(), INT_MAX));
    int ready = 0;
    while ((ready = ::poll(&watched, 1, millis)) < 0 && errno == EINTR) {
    }
    // Told once; the owner shuts the connection down, so the read below ends.
    if (ready == 0) idle_();
  }
  return net::readSome(fd_, out, size);
}

std::size_t BufferedReader::readFull(std::uint8_t* out, std::size_t size, ReadError& error) {
  std::size_t done = 0;
  while (done < size) {
    if (begin_ == end_) {
      // Large remainders bypass the buffer; small ones refill it so that the
      // bytes read ahead serve the next frames.
      const std::size_t want = size - done;
      if (want >= bufferSize_) {
        net::IoResult r = readSome(out + done, want);
        if (!r.ok() || r.bytes == 0) {
          error = {r.err, false};
          return done;
        }
        done += r.bytes;
        continue;
      }
      net::IoResult r = readSome(buffer_.get(), bufferSize_);
      if (!r.ok() || r.bytes == 0) {
        error = {r.err, false};
        return done;
      }
      begin_ = 0;
      end_ = r.bytes;
    }
    const std::size_t n = std::min(size - done, end_ - begin_);
    std::memcpy(out + done, buffer_.get() + begin_, n);
    begin_ += n;
    done += n;
  }
  return done;
}

bool BufferedReader::nextFrameArrived() const {
  const std::size_t held = end_ - begin_;
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, buffer_.get() + begin_, std::min(held, kHeaderSize));
  std::size_t waiting = 0;  // bytes in the socket, asked only when needed
  auto askSocket = [&] {
    int available = 0;
    if (::ioctl(fd_, FIONREAD, &available) != 0 || available < 0) return false;
    waiting = static_cast<std::size_t>(available);
    return true;
  };
  if (held < kHeaderSize) {
    // The rest of the header is peeked at only once it is known to be there,
    // so the peek takes nothing and neither waits nor clears a socket error.
    const std::size_t missing = kHeaderSize - held;
    if (!askSocket() || waiting < missing) return false;
    const ssize_t n = ::recv(fd_, header + held, missing, MSG_PEEK | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(missing)) return false;
  }
  const std::size_t size = kHeaderSize + bodyLengthOf(header);
  if (held >= size) return true;
  if (held >= kHeaderSize && !askSocket()) return false;
  return held + waiting >= size;
}

bool readTcpMessage(BufferedReader& reader, TcpMessage& message, ReadError& error) {
  message = TcpMessage();
  std::uint8_t header[kHeaderSize];
  std::size_t got = reader.readFull(header, kHeaderSize, error);
  if (got < kHeaderSize) {
    // The stream ended inside a header: "unexpected EOF"; before it: "EOF".
    if (error.err == 0) error.unexpected = got > 0;
    error.stopped = reader.stop_.stop_requested();
    if (!error.stopped) log::warnf("Data recv error {}", error.text());
    return false;
  }
  const std::size_t length = bodyLengthOf(header);
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(kHeaderSize + length);
  std::memcpy(bytes.get(), header, kHeaderSize);
  got = reader.readFull(bytes.get() + kHeaderSize, length, error);
  if (got < length) {
    if (error.err == 0) error.unexpected = got > 0;
    error.stopped = reader.stop_.stop_requested();
    return false;
  }
  message = TcpMessage(std::move(bytes), kHeaderSize + length);
  if (log::enabled(log::Level::Trace)) {
    log::tracef("Read: {}", log::byteList(message.bytes()));
  }
  return true;
}

}  // namespace orlim
