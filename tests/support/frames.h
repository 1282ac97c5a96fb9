#pragma once
// Frames for tests: a frame from a type and a body, bodies with a pattern that
// shows a shifted, cut or mixed-up frame, and a frame's bytes to compare or to
// join with a file's content.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/tcpmessage.h"

namespace orlim::test {

// A frame with the given type and body; header bytes 3 to 7 are 3, 4, 5, 6, 7
// (TcpMessage::make leaves them zero), so a relay that rewrote them shows.
TcpMessage frame(std::uint8_t type, const std::vector<std::uint8_t>& body);

// `size` bytes counting up from `first` in steps of `step` (mod 256).
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first, std::uint8_t step = 1);

// `body` with `number` over its first four bytes, little-endian (as many as fit).
std::vector<std::uint8_t> withNumber(std::vector<std::uint8_t> body, std::uint32_t number);
// The number in the first four bytes of a frame's body; 0 when the body is shorter.
std::uint32_t numberOf(const TcpMessage& m);

// A frame's bytes, header included.
std::vector<std::uint8_t> bytesOf(const TcpMessage& m);
// The same as a string, to join with others and compare with a file's content.
std::string stringOf(const TcpMessage& m);
// Frames one after another, as a link carries them.
std::vector<std::uint8_t> streamOf(const std::vector<TcpMessage>& frames);

// Whole frames of `bytes` bytes in all, as a dump file holds them (`bytes`
// below 8, too few for a header, gives as many filler bytes).
std::string recordingOfSize(std::uint64_t bytes);

}  // namespace orlim::test
