#include "frame/tcpmessage.h"

#include <cassert>
#include <cstdint>
#include <cstring>

namespace orlim {

TcpMessage TcpMessage::copyOf(std::span<const std::uint8_t> frame) {
  assert(frame.size() <= UINT32_MAX);  // the size is held in 32 bits
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(frame.size());
  std::memcpy(bytes.get(), frame.data(), frame.size());
  return TcpMessage(std::move(bytes), frame.size());
}

TcpMessage TcpMessage::make(std::uint8_t type, std::span<const std::uint8_t> body) {
  // The length field has 16 bits: a longer body would announce the wrong length.
  assert(body.size() <= 0xFFFF);
  const std::size_t size = kHeaderSize + body.size();
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::memset(bytes.get(), 0, kHeaderSize);
  bytes[0] = static_cast<std::uint8_t>(body.size() & 0xFF);
  bytes[1] = static_cast<std::uint8_t>((body.size() >> 8) & 0xFF);
  bytes[2] = type;
  if (!body.empty()) std::memcpy(bytes.get() + kHeaderSize, body.data(), body.size());
  return TcpMessage(std::move(bytes), size);
}

}  // namespace orlim
