// The frame itself: what make() writes into the header.

#include "frame/tcpmessage.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orlim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TcpMessage, MakeWritesTheHeader) {
  Bytes body(256, 0xAB);
  const TcpMessage m = TcpMessage::make(138, body);
  ASSERT_EQ(m.size(), 264u);
  EXPECT_EQ(m.data()[0], 0x00);  // 256 = 0x0100, little-endian
  EXPECT_EQ(m.data()[1], 0x01);
  EXPECT_EQ(m.type(), 138);
  EXPECT_EQ(m.bodyLength(), 256u);
  for (std::size_t i = 3; i < kHeaderSize; ++i) EXPECT_EQ(m.data()[i], 0) << i;
  EXPECT_EQ(m.data()[kHeaderSize], 0xAB);
}

}  // namespace
}  // namespace orlim
