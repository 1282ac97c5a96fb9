#pragma once
// The frames that the soak sends through the relay, and the check of every
// stream of them that comes out: at a client, or in the dump files.
//
// Two kinds of frames are checked byte for byte:
// - numbered frames, sent by the soak's own radar: frame n has the type of its
//   shape, a body of bodySize(n) bytes whose bytes 0 to 7 hold n (unsigned
//   64-bit little-endian) and whose byte i after them is (n * 131 + i) mod 256;
// - the simulator's frames (orlim-sim --stamp --size B): frame n's body byte i
//   is (n + i) mod 256, except bytes 0 to 7, which hold the send stamp.
// A frame that is lost, repeated, reordered, cut, shifted or altered in any
// byte breaks the check; where the frame's number is not in the frame (the
// simulator's), the stamps must not go back and the count must come out exact.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../orlim-sim/stamp.h"
#include "frame/tcpmessage.h"

namespace orlim::soak {

// The bodies of numbered frames: from minBody (at least 8) to maxBody bytes,
// a different size for neighbouring frames.
struct NumberedShape {
  std::uint32_t minBody = 8;
  std::uint32_t maxBody = 1500;
  std::uint8_t type = 136;

  std::size_t bodySize(std::uint64_t n) const {
    return minBody + static_cast<std::size_t>((n * 7919) % (maxBody - minBody + 1));
  }
};

inline std::uint8_t fillerByte(std::uint64_t n, std::size_t i) {
  return static_cast<std::uint8_t>(n * 131 + i);
}

// Frame n of a numbered stream: 8-byte header, then the body.
inline std::vector<std::uint8_t> numberedFrame(const NumberedShape& shape, std::uint64_t n) {
  const std::size_t body = shape.bodySize(n);
  std::vector<std::uint8_t> frame(8 + body, 0);
  frame[0] = static_cast<std::uint8_t>(body & 0xFF);
  frame[1] = static_cast<std::uint8_t>(body >> 8);
  frame[2] = shape.type;
  for (std::size_t i = 0; i < 8; ++i) frame[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t i = 8; i < body; ++i) frame[8 + i] = fillerByte(n, i);
  return frame;
}

// What a stream must hold.
struct StreamRule {
  enum class Kind { Numbered, Simulated };
  Kind kind = Kind::Numbered;
  NumberedShape shape;      // numbered frames
  std::size_t simBody = 0;  // simulated frames: their body size
  // Numbered frames only: the stream may skip numbers (frames lost with a
  // relay that was killed), but never go back.
  bool gapsAllowed = false;

  static StreamRule numbered(NumberedShape shape, bool gapsAllowed = false) {
    return {Kind::Numbered, shape, 0, gapsAllowed};
  }
  static StreamRule simulated(std::size_t body) { return {Kind::Simulated, {}, body, false}; }
};

// Cuts a byte stream into frames and checks each one against the rule. A
// numbered stream without a first number takes it from its first frame.
class StreamCheck {
 public:
  StreamCheck(StreamRule rule, std::optional<std::uint64_t> first)
      : rule_(rule), next_(first.value_or(0)), numberKnown_(first.has_value()) {
    frame_.reserve(8 + 0xFFFF);
  }

  // Takes the next bytes of the stream; false at the first fault, after which
  // error() says what it was and nothing more is taken.
  bool feed(const std::uint8_t* data, std::size_t size) {
    if (!error_.empty()) return false;
    while (size > 0) {
      const std::size_t want = frame_.size() < 8 ? 8 : 8 + bodyLengthOf(frame_.data());
      const std::size_t take = std::min(want - frame_.size(), size);
      frame_.insert(frame_.end(), data, data + take);
      data += take;
      size -= take;
      if (frame_.size() == 8 && !checkHeader()) return false;
      const std::size_t whole = 8 + bodyLengthOf(frame_.data());
      if (frame_.size() >= 8 && frame_.size() == whole) {
        if (!checkFrame()) return false;
        frame_.clear();
        offset_ += whole;
      }
    }
    return true;
  }

  std::uint64_t frames() const { return frames_; }
  // The number that the next frame must have (or at least have, with gaps).
  std::uint64_t next() const { return next_; }
  // True between frames: nothing of a frame is pending.
  bool atFrameBoundary() const { return frame_.empty(); }
  // Bytes of whole frames so far.
  std::uint64_t bytes() const { return offset_; }
  std::uint64_t gaps() const { return gaps_; }
  const std::string& error() const { return error_; }

  // The verdict on a stream that has ended: empty when it held exactly
  // `expected` frames (when given), whole, and nothing after them.
  std::string verdict(std::optional<std::uint64_t> expected) const {
    if (!error_.empty()) return error_;
    if (!atFrameBoundary()) {
      return "cut: " + std::to_string(frame_.size()) + " bytes of frame " +
             std::to_string(frames_) + " at the end";
    }
    if (expected && frames_ != *expected) {
      return std::to_string(frames_) + " of " + std::to_string(*expected) + " frames";
    }
    return {};
  }

 private:
  bool fail(const std::string& text) {
    error_ =
        "frame " + std::to_string(frames_) + " (byte " + std::to_string(offset_) + "): " + text;
    return false;
  }

  bool checkHeader() {
    for (std::size_t i = 3; i < 8; ++i) {
      if (frame_[i] != 0) return fail("header byte " + std::to_string(i) + " is not 0");
    }
    const std::size_t body = bodyLengthOf(frame_.data());
    if (rule_.kind == StreamRule::Kind::Simulated) {
      if (body != rule_.simBody) return fail("body of " + std::to_string(body) + " bytes");
    } else {
      if (frame_[2] != rule_.shape.type) return fail("type " + std::to_string(frame_[2]));
      if (body < 8) return fail("body of " + std::to_string(body) + " bytes");
    }
    return true;
  }

  bool checkFrame() {
    const bool ok = rule_.kind == StreamRule::Kind::Simulated ? checkSimulated() : checkNumbered();
    if (!ok) return false;
    ++frames_;
    ++next_;
    return true;
  }

  bool checkNumbered() {
    const std::uint8_t* body = frame_.data() + 8;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{body[i]} << (8 * i);
    if (!numberKnown_) {
      next_ = n;
      numberKnown_ = true;
    }
    if (n != next_) {
      if (!rule_.gapsAllowed || n < next_) {
        return fail("number " + std::to_string(n) + ", expected " + std::to_string(next_));
      }
      ++gaps_;
      next_ = n;
    }
    const std::size_t size = frame_.size() - 8;
    if (size != rule_.shape.bodySize(n)) {
      return fail("body of " + std::to_string(size) + " bytes for number " + std::to_string(n));
    }
    for (std::size_t i = 8; i < size; ++i) {
      if (body[i] != fillerByte(n, i)) return fail("body byte " + std::to_string(i) + " altered");
    }
    return true;
  }

  bool checkSimulated() {
    const std::uint8_t* body = frame_.data() + 8;
    for (std::size_t i = sim::kStampSize; i < rule_.simBody; ++i) {
      if (body[i] != static_cast<std::uint8_t>(next_ + i)) {
        return fail("body byte " + std::to_string(i) + " is " + std::to_string(body[i]) +
                    ", expected " + std::to_string(static_cast<std::uint8_t>(next_ + i)) +
                    ": a frame lost, reordered or altered");
      }
    }
    if (const auto stamp = sim::readStamp(frame_)) {
      if (*stamp < lastStamp_) return fail("send stamp earlier than the frame before");
      lastStamp_ = *stamp;
    }
    return true;
  }

  StreamRule rule_;
  std::vector<std::uint8_t> frame_;  // the frame being assembled
  std::uint64_t next_;
  bool numberKnown_;
  std::uint64_t frames_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t gaps_ = 0;
  std::uint64_t lastStamp_ = 0;
  std::string error_;
};

}  // namespace orlim::soak
