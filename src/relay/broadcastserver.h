#pragma once
// BroadcastServer: a TCP listener whose clients receive, one way, every radar
// frame whose type passes the server's filter (see frame/typefilter.h).

#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/allowlist.h"
#include "base/counters.h"
#include "base/logthrottle.h"
#include "base/net.h"
#include "frame/queues.h"
#include "frame/tcpmessage.h"
#include "frame/typefilter.h"
#include "relay/delivery.h"
#include "relay/linkstatus.h"
#include "service/liveness.h"
#include "service/service.h"

namespace orlim {

// A port's opt-in limits on its clients; the defaults take every client from
// everywhere and wait for the slowest.
struct BroadcastLimits {
  SendLimits send;                 // any(): each client at its own pace (PacedSender)
  std::uint64_t maxClients = 0;    // 0: no limit
  std::optional<AllowList> allow;  // none: every peer
};

struct BroadcastSettings {
  std::string host;                        // the listening address
  std::vector<std::string> allowedTags{};  // the filter's patterns; none: nothing passes
  BroadcastLimits limits{};
};

// What a broadcast server has counted since it was made, read at one moment.
struct BroadcastStats {
  std::uint64_t clients = 0;  // registered now
  std::uint64_t accepted = 0;
  std::uint64_t refusedNotAllowed = 0;
  std::uint64_t refusedMaxClients = 0;
  std::uint64_t droppedSlowTimeout = 0;
  std::uint64_t droppedSlowBacklog = 0;
  std::uint64_t droppedDisconnected = 0;
  std::uint64_t framesSent = 0;  // a frame once per client it went to whole
  std::uint64_t bytesSent = 0;
};

class BroadcastServer : public Service, public HasShutdownChannel, public ClientCounter {
 public:
  // The radar's frames come from `input` (the port's broadcast queue).
  BroadcastServer(BroadcastSettings settings, MessageChannel& input);
  // Ends the sender task and the hang-up watcher, and closes every client. The
  // owner must have seen start() return first.
  ~BroadcastServer() override;
  BroadcastServer(const BroadcastServer&) = delete;
  BroadcastServer& operator=(const BroadcastServer&) = delete;

  std::string name() const override;
  // Listens, starts the sender task, and accepts clients until shutdown. A failed
  // listen, or an accept that fails for good outside shutdown, ends the process
  // with status 2.
  void start() override;
  // Shuts the listener down (if start has stored one) so that a waiting accept fails.
  void stop() override;
  ShutdownSignal shutdownChannel() override { return shutdownCh_; }
  // Registered clients, under the lock that guards every change of the set.
  std::size_t clientCount() const override;
  // The client the sender is writing to now, or wrote to last; empty when it
  // writes through the paced sender or to nobody.
  std::string clientBeingWritten() const;
  // The configured address.
  const std::string& host() const { return host_; }
  BroadcastStats stats() const;
  // The sender task's marks, for the watchdog.
  const TaskBeat& senderBeat() const { return senderBeat_; }

 private:
  void acceptLoop();
  // False (and logged) for a client that the port's limits turn away.
  bool admits(const net::Accepted& accepted);
  // Waits until the sender task has registered the client; false when the
  // shutdown came first (the client is then closed unregistered).
  bool handOver(DeliveryClient client);
  void closeAllAtShutdown();
  void senderLoop();
  void fanOut(const std::vector<TcpMessage>& frames);

  const std::string host_;
  MessageChannel& input_;
  const std::vector<std::string> allowedTags_;
  const BroadcastLimits limits_;
  // typeMatch of every type against allowedTags_, worked out once.
  std::bitset<256> passes_;

  // The clients, and how frames reach them: blocking sends that wait for the
  // slowest client, or each client at its own pace with the send limits.
  std::unique_ptr<Delivery> delivery_;

  // Written by start(), shut down by stop() from the main task.
  net::Socket listener_;
  std::mutex listenerMutex_;

  ShutdownSignal shutdownCh_;

  // The hand-over of a new client from the accept loop to the sender task,
  // which registers it between two batches: the accept loop fills pending_
  // and requests a stop on wake_, which ends the sender's wait for frames;
  // the sender takes the client and starts a fresh wake_.
  std::mutex handMutex_;
  std::condition_variable_any handed_;
  std::optional<DeliveryClient> pending_;
  std::stop_source wake_;
  bool ending_ = false;  // set by the destructor alone

  // Used by the accept loop alone.
  LogThrottle listenThrottle_;
  LogThrottle acceptThrottle_;
  struct alignas(kCacheLine) AcceptCounts {
    Count accepted;
    Count refusedNotAllowed;
    Count refusedMaxClients;
  } acceptCounts_;

  // Scratch space of the sender task, kept to spare an allocation per batch.
  std::vector<const TcpMessage*> passing_;

  TaskBeat senderBeat_;
  std::thread sender_;
};

std::unique_ptr<BroadcastServer> createBroadcastServer(BroadcastSettings settings,
                                                       MessageChannel& input);

}  // namespace orlim
