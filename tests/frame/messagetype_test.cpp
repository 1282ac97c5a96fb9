// The names of message types, and the line that names a frame.

#include "frame/messagetype.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"

namespace orlim {
namespace {

// A frame whose body bytes count up from 0 in steps of 7.
TcpMessage patterned(std::uint8_t type, std::size_t length) {
  // The step of 7 makes neighbouring body bytes differ.
  return test::frame(type, test::pattern(length, 0, 7));
}

TEST(MessageTypes, NamesAndMessageLine) {
  // Codes just beside known ones, such as 15, 135 and 254, must stay unknown, so a lookup by range
  // would fail here.
  const std::vector<std::pair<int, std::string>> names = {
      {14, "New signals (GROUND)"},
      {16, "New signals (ANTIDRONE)"},
      {134, "Single measurement (GROUND)"},
      {136, "Trace (GROUND)"},
      {138, "Post-trace (GROUND)"},
      {154, "Single measurement (ANTIDRONE)"},
      {156, "Trace (ANTIDRONE)"},
      {158, "Post-trace (ANTIDRONE)"},
      {251, "Read register response"},
      {252, "Read register"},
      {253, "Write register"},
      {0, "Unknown message"},
      {7, "Unknown message"},
      {15, "Unknown message"},
      {135, "Unknown message"},
      {254, "Unknown message"},
      {255, "Unknown message"},
  };
  for (const auto& [code, name] : names) {
    // The code is kept as an int so that a failure prints a number; a uint8_t would be printed as
    // a character.
    EXPECT_EQ(typeToString(static_cast<std::uint8_t>(code)), name) << code;
  }
  // The byte count includes the 8-byte header: 2 + 8 = 10.
  EXPECT_EQ(messageLine(test::frame(14, {7, 9})), "New signals (GROUND)/14, bytes 10");
  EXPECT_EQ(messageLine(test::frame(7, {})), "Unknown message/7, bytes 8");
  // 65535 + 8 = 65543 does not fit in 16 bits, so a narrower count would wrap to 7.
  EXPECT_EQ(messageLine(patterned(253, 65535)), "Write register/253, bytes 65543");
}

}  // namespace
}  // namespace orlim
