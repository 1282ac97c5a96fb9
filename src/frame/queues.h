#pragma once
// The queues between the relay's components carry frames.

#include <cstddef>

#include "base/channel.h"
#include "frame/tcpmessage.h"

namespace orlim {

// Each queue holds at most 50 frames.
using MessageChannel = Channel<TcpMessage>;
constexpr std::size_t kQueueCapacity = 50;
// The most frames a task moves at once between a link and the queues (with one
// system call or one lock); a whole queue fits in one batch.
constexpr std::size_t kMaxBatch = 64;

}  // namespace orlim
