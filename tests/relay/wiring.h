#pragma once
// The queues around one component under test, joined by a fan-out route as
// the relay joins them.

#include <vector>

#include "frame/queues.h"
#include "relay/fanoutroute.h"

namespace orlim::test {

// Radar frames to `toControlPort` (while `gate` is open), `dump`, then each of
// `broadcasts`; control frames to `toRadar`, then `dump`.
inline RouteConsumers wiredRoute(MessageChannel& toControlPort, MessageChannel& toRadar,
                                 MessageChannel& dump, std::vector<MessageChannel*> broadcasts = {},
                                 const FrameGate* gate = nullptr) {
  RouteConsumers route;
  route.controlPort = &toControlPort;
  route.controlGate = gate;
  route.dump = &dump;
  route.broadcasts = std::move(broadcasts);
  route.radar = &toRadar;
  return route;
}

}  // namespace orlim::test
