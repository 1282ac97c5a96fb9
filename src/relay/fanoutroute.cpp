// The fan-out route.
//
// Threads: fromRadar() runs on the radar link's connect task, fromControl() on
// the control client's read task, each reading the consumers of the route it
// was given and changing nothing; replace() may come from any task.

#include "relay/fanoutroute.h"

#include <utility>

namespace orlim {

bool FanOutRoute::send(MessageChannel& channel, std::span<const TcpMessage> frames,
                       std::size_t index, const std::stop_token& stop) const {
  if (c_.holdWatch == nullptr) return channel.sendAll(frames, stop);
  HoldWatch& watch = *c_.holdWatch;
  return channel.sendAll(
      frames, stop, HoldWatch::kThreshold, [&] { watch.began(index); },
      [&] { watch.ended(index); });
}

bool FanOutRoute::fromRadar(std::span<const TcpMessage> frames, const std::stop_token& stop) const {
  // Each frame read is already its own allocation; every queue shares it.
  const bool wanted = c_.controlGate == nullptr || c_.controlGate->isOpen();
  if (wanted && c_.controlPort != nullptr && !send(*c_.controlPort, frames, 0, stop)) return false;
  if (c_.dump != nullptr && !send(*c_.dump, frames, 1, stop)) return false;
  for (std::size_t i = 0; i < c_.broadcasts.size(); ++i) {
    if (!send(*c_.broadcasts[i], frames, 2 + i, stop)) return false;
  }
  if (c_.tap != nullptr) c_.tap->offer(frames);
  return true;
}

bool FanOutRoute::fromControl(const TcpMessage& frame, const std::stop_token& stop) const {
  // The same frame in both queues.
  if (c_.radar != nullptr && !c_.radar->send(frame, stop)) return false;
  if (c_.dump != nullptr && !c_.dump->send(frame, stop)) return false;
  if (c_.tap != nullptr) c_.tap->offer({&frame, 1});
  return true;
}

ActiveRoute::ActiveRoute(RouteConsumers first) {
  routes_.push_back(std::make_unique<const FanOutRoute>(std::move(first)));
  current_.store(routes_.back().get(), std::memory_order_release);
}

void ActiveRoute::replace(RouteConsumers next) {
  std::lock_guard lock(mutex_);
  routes_.push_back(std::make_unique<const FanOutRoute>(std::move(next)));
  current_.store(routes_.back().get(), std::memory_order_release);
}

}  // namespace orlim
