#pragma once
// The frame that every link and every dump file carries, and how one is read.
//
// A frame is an 8-byte header (body length little-endian in bytes 0-1, message
// type in byte 2, bytes 3-7 carried untouched) followed by the body. TcpMessage
// holds one whole frame in a single immutable, reference-counted allocation:
// the link that read it makes it once, and every queue and consumer shares it
// read-only. Nothing copies the bytes again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "channel.h"
#include "net.h"

namespace orlim {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxFrameSize = kHeaderSize + 0xFFFF;

class TcpMessage {
 public:
  TcpMessage() = default;
  // Copies a whole frame (header included) into a new shared allocation.
  static TcpMessage copyOf(std::span<const std::uint8_t> frame);
  // A new frame with the given type and body (at most 65,535 bytes), header bytes 3 to 7 zero.
  static TcpMessage make(std::uint8_t type, std::span<const std::uint8_t> body);

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  std::uint8_t type() const { return size_ > 2 ? bytes_[2] : 0; }
  std::size_t bodyLength() const { return size_ >= 2 ? bytes_[0] | (bytes_[1] << 8) : 0; }
  // True when both share the same allocation (the fan-out never copies).
  bool sameBytesAs(const TcpMessage& other) const { return bytes_ == other.bytes_; }

 private:
  friend bool readTcpMessage(class BufferedReader&, TcpMessage&, struct ReadError&);
  TcpMessage(std::shared_ptr<std::uint8_t[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// The error that ended a read: "EOF", "unexpected EOF", or a socket error.
struct ReadError {
  int err = 0;           // errno for a socket error, 0 for the two end-of-stream cases
  bool unexpected = false;
  std::string text() const;
};

// A read-ahead buffer of 4096 bytes over one connection; every read of that
// connection goes through it, so bytes read ahead belong to the next frame.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  explicit BufferedReader(int fd) : fd_(fd) {}

  // Fills `out` completely. Returns the number of bytes placed; on a shortfall
  // `error` tells why (end of stream or a socket error).
  std::size_t readFull(std::uint8_t* out, std::size_t size, ReadError& error);

  // True when the next frame has wholly arrived: in the buffer, or in the
  // buffer and the socket together. Reading it then cannot wait. Looks at the
  // socket without taking anything from it; false when it cannot tell.
  bool nextFrameArrived() const;

 private:
  int fd_;
  std::uint8_t buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  friend bool readTcpMessage(BufferedReader&, TcpMessage&, ReadError&);
};

// Reads one frame. On failure returns false with `error` set and `message` empty;
// an incomplete header logs "Data recv error " + the error at warning level.
bool readTcpMessage(BufferedReader& reader, TcpMessage& message, ReadError& error);

// The name of a message type ("Trace (GROUND)", or "Unknown message").
std::string_view typeToString(std::uint8_t type);

// The queues between components carry frames; each holds at most 50.
using MessageChannel = Channel<TcpMessage>;
constexpr std::size_t kQueueCapacity = 50;
// The most frames a task moves at once between a link and the queues (with one
// system call or one lock); a whole queue fits in one batch.
constexpr std::size_t kMaxBatch = 64;

// "<type name>/<code>, bytes <length>": the debug line of every frame a link delivers.
std::string messageLine(const TcpMessage& message);

}  // namespace orlim
