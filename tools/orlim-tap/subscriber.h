#pragma once
// The tap's side of NATS: one subscription (core, or a JetStream ordered
// consumer) whose messages become frames in a queue.
//
// The client library calls the handler on a task of its own; the handler
// checks that a message is one whole frame, filters it by type, and waits
// for room in the queue (so a slow consumer holds the subscription back
// rather than losing frames here) until close() is called.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "frame/queues.h"
#include "options.h"
#include "outputs/natslink.h"

namespace orlim::tap {

class Subscriber {
 public:
  Subscriber(const Options& options, MessageChannel& out);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Connects (once; the servers may be down) and subscribes. False with
  // `error` set when that fails; `fatal` tells settings that can never work
  // from a subscription that may work later (a stream not made yet, a
  // cluster still electing its leader), which open() may be called again for.
  bool open(std::string& error, bool& fatal);
  // Ends the subscription and the connection; the handler runs no more after it.
  void close();
  std::uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  void take(natsMsg* msg);

  const Options options_;
  MessageChannel& out_;
  // Only the radar's frames for a port, both directions for a dump.
  const bool radarOnly_;
  std::unique_ptr<NatsLink> link_;
  JetStream js_;
  NatsSubscription sub_;
  std::stop_source stop_;
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace orlim::tap
