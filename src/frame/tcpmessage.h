#pragma once
// The frame that every link and every dump file carries.
//
// A frame is an 8-byte header (body length little-endian in bytes 0-1, message
// type in byte 2, bytes 3-7 carried untouched) followed by the body. TcpMessage
// holds one whole frame in a single immutable, reference-counted allocation:
// the link that read it makes it once, and every queue and consumer shares it
// read-only. Nothing copies the bytes again.
//
// Beside the bytes each value carries when and from which side the relay
// received the frame, for the dump index. The link that read the frame sets
// them on its own value before handing it on; copies in the queues are values
// of their own, so nothing shared is changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "frame/dumpindex.h"

namespace orlim {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxFrameSize = kHeaderSize + 0xFFFF;

// The body length that a frame's header announces (little-endian, bytes 0-1).
// `header` holds at least the first two bytes of a header.
constexpr std::size_t bodyLengthOf(const std::uint8_t* header) {
  return static_cast<std::size_t>(header[0] | (header[1] << 8));
}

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
  std::size_t bodyLength() const { return size_ >= 2 ? bodyLengthOf(bytes_.get()) : 0; }
  // True when both share the same allocation (the fan-out never copies).
  bool sameBytesAs(const TcpMessage& other) const { return bytes_ == other.bytes_; }

  // Nanoseconds since the epoch on the real-time clock; 0 until the link sets it.
  std::int64_t receivedNanos() const { return receivedNanos_; }
  Direction direction() const { return direction_; }
  void setReceipt(std::int64_t receivedNanos, Direction direction) {
    receivedNanos_ = receivedNanos;
    direction_ = direction;
  }

 private:
  friend bool readTcpMessage(class BufferedReader&, TcpMessage&, struct ReadError&);
  TcpMessage(std::shared_ptr<std::uint8_t[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(static_cast<std::uint32_t>(size)) {}

  // Packed so that a queue's item stays at 32 bytes: a frame is far below 4 GiB.
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::uint32_t size_ = 0;
  Direction direction_ = Direction::FromRadar;
  std::int64_t receivedNanos_ = 0;
};

}  // namespace orlim
