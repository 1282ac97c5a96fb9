#pragma once
// Writing a batch of frames with as few system calls as the kernel allows.
//
// The broadcast sender, the control server's forwarding task and the dump
// writer each write every frame waiting in their queue at once: one buffer per
// frame, pointing at the shared frame itself (nothing is copied). A write that
// stops part-way says how many bytes went out; the frames those bytes cover
// whole are the ones that count as written.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/net.h"
#include "frame/tcpmessage.h"

namespace orlim {

// A batch holds its frames, or pointers to frames that another batch holds.
inline const TcpMessage& frameOf(const TcpMessage& frame) { return frame; }
inline const TcpMessage& frameOf(const TcpMessage* frame) { return *frame; }

// Points one buffer at each frame of `frames`, in order.
template <typename Frames>
void fillBuffers(const Frames& frames, std::vector<struct iovec>& iov) {
  iov.resize(std::size(frames));
  std::size_t i = 0;
  for (const auto& item : frames) {
    const TcpMessage& frame = frameOf(item);
    iov[i].iov_base = const_cast<std::uint8_t*>(frame.data());
    iov[i].iov_len = frame.size();
    ++i;
  }
}

// What the first `bytes` bytes of a batch hold: `whole` frames, and `partial`
// bytes of the one after them.
struct BatchProgress {
  std::size_t whole = 0;
  std::size_t partial = 0;
};

template <typename Frames>
BatchProgress progressOf(const Frames& frames, std::size_t bytes) {
  BatchProgress progress{0, bytes};
  for (const auto& item : frames) {
    const std::size_t size = frameOf(item).size();
    if (progress.partial < size) break;
    progress.partial -= size;
    ++progress.whole;
  }
  return progress;
}

// Writes every frame to a socket (MSG_NOSIGNAL), looping over short writes: a
// single frame with one send, several with one sendmsg over their buffers
// (`iov` is the caller's scratch space). `bytes` is what went out.
template <typename Frames>
net::IoResult sendFrames(int fd, const Frames& frames, std::vector<struct iovec>& iov) {
  if (std::size(frames) == 1) {
    const TcpMessage& frame = frameOf(*std::begin(frames));
    return net::writeAll(fd, frame.data(), frame.size());
  }
  fillBuffers(frames, iov);
  return net::writevAll(fd, iov.data(), static_cast<int>(iov.size()));
}

}  // namespace orlim
