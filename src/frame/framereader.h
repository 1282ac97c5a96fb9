#pragma once
// How frames are read from a connection: a read-ahead buffer and the frame reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/net.h"
#include "frame/tcpmessage.h"

namespace orlim {

// The error that ended a read: "EOF", "unexpected EOF", or a socket error.
struct ReadError {
  int err = 0;  // errno for a socket error, 0 for the two end-of-stream cases
  bool unexpected = false;
  // The read ended after its reader's owner asked it to stop: not a failure
  // of the link, and nothing is logged for it.
  bool stopped = false;
  std::string text() const;
};

// A read-ahead buffer over one connection (4096 bytes unless the owner asks for
// more); every read of that connection goes through it, so bytes read ahead
// belong to the next frame.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // For a link that carries frames at a high rate: one read takes up to this
  // much of what is waiting, so that small frames cost a fraction of a system
  // call each. What is read ahead stays within one buffer, so a reader that
  // stops reading still holds the sender back through TCP.
  static constexpr std::size_t kLargeBufferSize = 64 * 1024;
  // An owner that ends the reading on purpose (it requests a stop on `stop`,
  // then shuts the connection down) has the failed read reported as stopped.
  explicit BufferedReader(int fd, std::stop_token stop = {}, std::size_t bufferSize = kBufferSize)
      : fd_(fd),
        stop_(std::move(stop)),
        bufferSize_(bufferSize),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize)) {}

  // Calls `idle` once no byte has come for `timeout` while a read waits, and
  // then goes on waiting: the owner ends the wait by shutting the connection
  // down, which the read then reports as the end of the stream. 0: no limit.
  void setIdleLimit(std::chrono::milliseconds timeout, std::function<void()> idle) {
    idleTimeout_ = timeout;
    idle_ = std::move(idle);
  }

  // Fills `out` completely. Returns the number of bytes placed; on a shortfall
  // `error` tells why (end of stream or a socket error).
  std::size_t readFull(std::uint8_t* out, std::size_t size, ReadError& error);

  // True when the next frame has wholly arrived: in the buffer, or in the
  // buffer and the socket together. Reading it then cannot wait. Looks at the
  // socket without taking anything from it; false when it cannot tell.
  bool nextFrameArrived() const;

 private:
  // One read(2), after waiting for the socket to become readable when an idle
  // limit is set.
  net::IoResult readSome(void* out, std::size_t size);

  int fd_;
  std::stop_token stop_;
  std::chrono::milliseconds idleTimeout_{0};
  std::function<void()> idle_;
  std::size_t bufferSize_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  friend bool readTcpMessage(BufferedReader&, TcpMessage&, ReadError&);
};

// Reads one frame. On failure returns false with `error` set and `message` empty;
// an incomplete header logs "Data recv error " + the error at warning level.
bool readTcpMessage(BufferedReader& reader, TcpMessage& message, ReadError& error);

// Reads one frame. On failure returns false with `error` set and `message` empty;
// an incomplete header logs "Data recv error " + the error at warning level.
bool readTcpMessage(BufferedReader& reader, TcpMessage& message, ReadError& error);

}  // namespace orlim
