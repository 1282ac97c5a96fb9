#pragma once
// Checks the byte stream that one benchmark client receives: whole frames of
// the expected body size, in the order the simulator sent them, each with the
// simulator's send stamp, from which it takes the latency.
//
// The simulator numbers its frames from 0 and fills body byte i with the
// frame's number plus i (mod 256); the stamp then overwrites body bytes 0 to 7.
// So body byte 8 gives the frame's number mod 256 and the last body byte checks
// that the frame ends where its header says. Together with the exact count of
// frames this finds a lost, repeated, cut or reordered frame. Bodies are not
// copied: only the first 17 bytes of each frame are kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../orlim-sim/stamp.h"
#include "frame/tcpmessage.h"

namespace orlim::bench {

class FrameChecker {
 public:
  // Bodies shorter than kMinBody carry no stamp and no frame number.
  static constexpr std::size_t kMinBody = 9;

  explicit FrameChecker(std::size_t bodyBytes) : bodyBytes_(bodyBytes), frameSize_(8 + bodyBytes) {}

  // A new simulator run: its frames are numbered from 0 again.
  void restart() {
    frames_ = 0;
    pos_ = 0;
  }

  // Takes the next bytes of the stream, received at `receivedNs`
  // (CLOCK_MONOTONIC), and appends the latency of every frame completed by them
  // to `latencies`. False at the first fault; error() tells what it was, and
  // the checker takes nothing more.
  bool feed(const std::uint8_t* data, std::size_t size, std::uint64_t receivedNs,
            std::vector<std::int64_t>& latencies) {
    if (!error_.empty()) return false;
    while (size > 0) {
      const std::size_t headSize = std::min(kHeadSize, frameSize_);
      std::size_t take;
      if (pos_ < headSize) {
        take = std::min(headSize - pos_, size);
        std::memcpy(head_ + pos_, data, take);
        if (pos_ < 8 && pos_ + take >= 8 && !checkHeader()) return false;
      } else {
        take = std::min(frameSize_ - pos_, size);
        if (pos_ + take == frameSize_) last_ = data[take - 1];
      }
      pos_ += take;
      data += take;
      size -= take;
      if (pos_ == frameSize_ && !completeFrame(receivedNs, latencies)) return false;
    }
    return true;
  }

  std::uint64_t frames() const { return frames_; }
  // True between frames: nothing of a frame is pending.
  bool atFrameBoundary() const { return pos_ == 0; }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kHeadSize = 17;  // header, stamp, body byte 8

  bool fail(std::string text) {
    error_ = "frame " + std::to_string(frames_) + ": " + std::move(text);
    return false;
  }

  bool checkHeader() {
    const std::size_t length = bodyLengthOf(head_);
    if (length != bodyBytes_) {
      return fail("body length " + std::to_string(length) + ", expected " +
                  std::to_string(bodyBytes_));
    }
    return true;
  }

  bool completeFrame(std::uint64_t receivedNs, std::vector<std::int64_t>& latencies) {
    if (frameSize_ <= kHeadSize) last_ = head_[frameSize_ - 1];
    if (bodyBytes_ >= kMinBody) {
      const auto expected = static_cast<std::uint8_t>(frames_ + 8);
      if (head_[16] != expected) {
        return fail("out of order: body byte 8 is " + std::to_string(head_[16]) + ", expected " +
                    std::to_string(expected));
      }
      const auto lastExpected = static_cast<std::uint8_t>(frames_ + bodyBytes_ - 1);
      if (last_ != lastExpected) return fail("last body byte wrong: the frame is cut or shifted");
      const auto stamp = sim::readStamp({head_, kHeadSize});
      latencies.push_back(static_cast<std::int64_t>(receivedNs - *stamp));
    }
    ++frames_;
    pos_ = 0;
    return true;
  }

  std::size_t bodyBytes_;
  std::size_t frameSize_;
  std::uint8_t head_[kHeadSize] = {};
  std::uint8_t last_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t frames_ = 0;
  std::string error_;
};

}  // namespace orlim::bench
