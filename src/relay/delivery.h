#pragma once
// Delivery: how a port's frames reach its clients.
//
// A port (a broadcast port, the control port) accepts its clients and hands
// each to its delivery; it pushes the frames its clients are to receive, and
// never writes to a client itself. Two ways of writing stand behind the one
// interface:
// - BlockingSender (relay/blockingsender.h): the pushing task writes each batch
//   to every client in turn with blocking sends, and so waits for the slowest
//   client. What the ports do without limits.
// - PacedSender (relay/pacedsender.h): a task of its own writes to each client
//   at that client's pace and drops one that falls too far behind. What the
//   ports do with a send timeout or a backlog limit.
//
// A client is its connection: both senders write the shared frames to its
// descriptor, whole batches with one system call where the kernel takes them.
// An encrypted client would bring a stream of its own in DeliveryClient, and
// the senders' writes would go through it; nothing above this interface would
// change.
//
// Threads: add(), remove(), clientCount(), shutdownAll() and counts() may come
// from any task; push() from one task at a time (the port's sender or
// forwarding task); the hooks are called from whichever task wrote to the
// client or saw it go (never under a lock of the sender's).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/counters.h"
#include "base/net.h"
#include "frame/tcpmessage.h"

namespace orlim {

// A port's limits on a client that falls behind. Neither set: the port waits
// for its slowest client.
struct SendLimits {
  std::chrono::milliseconds timeout{0};  // no byte taken for this long; 0: no limit
  std::uint64_t maxBacklog = 0;          // bytes waiting; 0: no limit

  bool any() const { return timeout.count() > 0 || maxBacklog > 0; }
};

struct DeliveryClient {
  net::Connection connection;
  std::string address;  // taken at accept: a reset peer has no address any more
};

// What the port says, and does, when a client leaves or has been written a
// frame. The sender lets go of a client that left once its hook has returned
// (after shutting it down, for a slow one).
struct DeliveryHooks {
  std::function<void(const DeliveryClient&, std::string_view reason)> slow;  // dropped for its pace
  std::function<void(const DeliveryClient&)> failed;                         // a write failed
  std::function<void(const DeliveryClient&)> hungUp;  // its connection ended (error or hang-up)
  // One call per frame that went out whole, only while `wantWritten` says so.
  std::function<void(const DeliveryClient&, const TcpMessage&)> written;
  std::function<bool()> wantWritten;
  // A client whose hang-up cannot be watched for (the blocking sender's
  // watcher refused it, with this errno value): it leaves at its next write.
  std::function<void(const DeliveryClient&, int err)> unwatched;
};

// What a delivery has counted: frames and bytes sent (a frame once per client
// it went to whole), and the clients it let go, by why. Each count is written
// by one task.
struct alignas(kCacheLine) DeliveryCounts {
  Count frames;
  Count bytes;
  Count slowTimeout;  // no progress for the send timeout
  Count slowBacklog;  // backlog over its limit
  Count failed;       // a write failed
  Count hungUp;       // its connection ended
};

class Delivery {
 public:
  virtual ~Delivery() = default;

  // Registers a client; it receives whole frames from the next push on.
  virtual void add(DeliveryClient client) = 0;
  // Stops writing to the client, without a hook; the caller closes it.
  virtual void remove(const net::Connection& connection) = 0;
  // Hands the frames to every registered client, in order; dropped when none
  // is registered, or once the delivery is ending.
  virtual void push(std::span<const TcpMessage* const> frames) = 0;
  // Registered clients.
  virtual std::size_t clientCount() const = 0;
  // Shuts every client down; the clients leave as the sender finds them gone.
  virtual void shutdownAll() = 0;
  // Releases a push that waits and drops every later one; the destructor
  // calls it. An owner whose task may be waiting in push() calls it before
  // ending that task.
  virtual void end() = 0;
  // The client that a push is writing to now, or wrote to last; empty when
  // the sender has a task of its own or has written to nobody.
  virtual std::string clientBeingWritten() const { return {}; }
  virtual const DeliveryCounts& counts() const = 0;
};

// What a port asks of its delivery.
struct DeliverySettings {
  SendLimits limits;  // any(): paced; none: blocking
  // Watch blocking clients for hang-ups, so that one that leaves while no
  // frame passes is dropped at once (a port whose clients say nothing).
  bool watchHangUps = false;
  // Said when the paced sender cannot be set up (with the errno text) and the
  // port's clients are waited for instead.
  std::function<void(int err)> fellBack;
};

std::unique_ptr<Delivery> makeDelivery(const DeliverySettings& settings, DeliveryHooks hooks);

}  // namespace orlim
