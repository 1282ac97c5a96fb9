#pragma once
// FrameTap: a consumer of the relay's frames that is offered them without ever
// holding the relay up.
//
// The radar link offers every frame it reads, the control port every frame a
// control client sends, each right after its own queues took them. An offer
// returns at once: a tap that cannot take a frame drops it and counts it, so
// the radar, broadcast, control and dump paths go at the pace they would
// without it. Offers come from several tasks at once.

#include <span>

#include "frame/tcpmessage.h"

namespace orlim {

class FrameTap {
 public:
  virtual ~FrameTap() = default;
  // Takes what it has room for and drops the rest; never waits.
  virtual void offer(std::span<const TcpMessage> frames) = 0;
};

}  // namespace orlim
