#include "frame/batchwrite.h"

#include <vector>

#include <gtest/gtest.h>

namespace orlim {
namespace {

TcpMessage frameWithBody(std::size_t length) {
  const std::vector<std::uint8_t> body(length, 7);
  return TcpMessage::make(1, body);
}

// Frames of 8, 10 and 28 bytes: the frames a write of so many bytes carried whole,
// and how much of the next one went with them.
TEST(BatchWrite, ProgressCountsTheFramesWrittenWhole) {
  const std::vector<TcpMessage> frames = {frameWithBody(0), frameWithBody(2), frameWithBody(20)};
  struct Case {
    std::size_t bytes;
    std::size_t whole;
    std::size_t partial;
  } cases[] = {
      {0, 0, 0}, {7, 0, 7}, {8, 1, 0}, {9, 1, 1}, {17, 1, 9}, {18, 2, 0}, {45, 2, 27}, {46, 3, 0},
  };
  std::vector<const TcpMessage*> pointers;
  for (const TcpMessage& frame : frames) pointers.push_back(&frame);
  for (const Case& c : cases) {
    const BatchProgress held = progressOf(frames, c.bytes);
    EXPECT_EQ(held.whole, c.whole) << c.bytes << " bytes";
    EXPECT_EQ(held.partial, c.partial) << c.bytes << " bytes";
    const BatchProgress pointed = progressOf(pointers, c.bytes);
    EXPECT_EQ(pointed.whole, c.whole) << c.bytes << " bytes, through pointers";
    EXPECT_EQ(pointed.partial, c.partial) << c.bytes << " bytes, through pointers";
  }
}

// The buffers are the frames themselves, in order: nothing is copied.
TEST(BatchWrite, BuffersPointAtTheSharedFrames) {
  const std::vector<TcpMessage> frames = {frameWithBody(3), frameWithBody(0)};
  std::vector<struct iovec> iov(5);
  fillBuffers(frames, iov);
  ASSERT_EQ(iov.size(), 2u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(iov[i].iov_base, frames[i].data());
    EXPECT_EQ(iov[i].iov_len, frames[i].size());
  }
}

}  // namespace
}  // namespace orlim
