#pragma once
// FanOutRoute: the one place that knows where a frame goes.
//
// The radar link hands it every batch of radar frames, the control port every
// frame its client sends; neither holds a list of consumers. A radar batch
// goes to the control port's queue (while its gate is open), the dump queue,
// then every broadcast queue in configuration order, and last is offered to
// the tap (the optional outputs); a control frame goes to the control queue
// (to the radar), then the dump queue, then the tap. A full queue is waited
// for, never skipped: that wait is the relay's back-pressure. The tap never
// waits.
//
// ActiveRoute holds the route in use. A new route replaces the old one whole,
// between two batches: each batch is routed by the route that was current
// when it began, and the per-frame path reads it with one atomic load and no
// lock. A route that has been replaced stays alive as long as the holder, so
// that a batch still on its way through it never meets freed memory; routes
// are small and are replaced only when the relay's shape changes.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "frame/queues.h"
#include "frame/tcpmessage.h"
#include "relay/framegate.h"
#include "relay/frametap.h"
#include "relay/holdwatch.h"

namespace orlim {

// The consumers of a route; a null queue is skipped.
struct RouteConsumers {
  // The radar queue: radar frames for the control client.
  MessageChannel* controlPort = nullptr;
  // The radar queue is fed only while this is open; null: always.
  const FrameGate* controlGate = nullptr;
  MessageChannel* dump = nullptr;           // both sides, to the recorder
  std::vector<MessageChannel*> broadcasts;  // configuration order
  MessageChannel* radar = nullptr;          // the control queue: control frames for the radar
  FrameTap* tap = nullptr;                  // offered every frame last; never waited for
  // Told which consumer holds the radar link back: its consumers are the
  // radar queue (0), the dump queue (1), then the broadcast queues (2 on).
  HoldWatch* holdWatch = nullptr;
};

class FanOutRoute {
 public:
  explicit FanOutRoute(RouteConsumers consumers) : c_(std::move(consumers)) {}

  // Puts the radar's frames, in order, into each queue, waiting while a queue
  // is full; false when `stop` ended a wait (the later consumers then get
  // nothing of the batch).
  bool fromRadar(std::span<const TcpMessage> frames, const std::stop_token& stop) const;
  // Puts a control client's frame into the control queue, then the dump
  // queue; false when `stop` ended a wait.
  bool fromControl(const TcpMessage& frame, const std::stop_token& stop) const;
  // Whether the consumers need the time at which each control frame was read.
  bool wantsReceiptTimes() const { return c_.tap != nullptr; }

 private:
  bool send(MessageChannel& channel, std::span<const TcpMessage> frames, std::size_t index,
            const std::stop_token& stop) const;

  const RouteConsumers c_;
};

class ActiveRoute {
 public:
  // With no consumers, frames go nowhere until a route replaces it.
  explicit ActiveRoute(RouteConsumers first = {});
  ActiveRoute(const ActiveRoute&) = delete;
  ActiveRoute& operator=(const ActiveRoute&) = delete;

  // The route of this moment; take it once per batch.
  const FanOutRoute& current() const { return *current_.load(std::memory_order_acquire); }
  // From the next batch on, frames go by `next`.
  void replace(RouteConsumers next);

 private:
  std::mutex mutex_;                                        // serialises replace()
  std::vector<std::unique_ptr<const FanOutRoute>> routes_;  // guarded by mutex_: every route so far
  std::atomic<const FanOutRoute*> current_;
};

}  // namespace orlim
