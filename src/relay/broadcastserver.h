#pragma once
// BroadcastServer: a TCP listener whose clients receive, one way, every radar
// frame whose type passes the server's filter (see frame/typefilter.h).

#include <sys/uio.h>

#include <atomic>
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
#include "base/logthrottle.h"
#include "base/net.h"
#include "frame/tcpmessage.h"
#include "frame/typefilter.h"
#include "relay/counters.h"
#include "relay/linkstatus.h"
#include "relay/pacedsender.h"
#include "relay/queues.h"
#include "service/liveness.h"
#include "service/service.h"

namespace orlim {

class HangUpWatcher;

// A port's opt-in limits on its clients; the defaults take every client from
// everywhere and wait for the slowest.
struct BroadcastLimits {
  SendLimits send;                 // any(): each client at its own pace (PacedSender)
  std::uint64_t maxClients = 0;    // 0: no limit
  std::optional<AllowList> allow;  // none: every peer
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
  BroadcastServer(std::string host, MessageChannel& input, std::vector<std::string> allowedTags,
                  BroadcastLimits limits = {});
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
  struct Client {
    net::Connection connection;
    std::string address;   // taken at accept: a reset peer has no address any more
    std::uint64_t id = 0;  // how the hang-up watcher names it; never reused
  };

  void acceptLoop();
  // False (and logged) for a client that the port's limits turn away.
  bool admits(const net::Accepted& accepted);
  bool handOver(Client client);
  void closeAllAtShutdown();
  void senderLoop();
  void registerClient(Client client);
  // Called by the hang-up watcher's task: hands the notice to the sender.
  void clientGone(std::uint64_t id);
  void dropDeparted(const std::vector<std::uint64_t>& ids);
  void fanOut(const std::vector<TcpMessage>& frames);
  // What went out to the client; a failed write is logged.
  net::IoResult writeFrames(const Client& client, const std::vector<const TcpMessage*>& frames);

  const std::string host_;
  MessageChannel& input_;
  const std::vector<std::string> allowedTags_;
  const BroadcastLimits limits_;
  // typeMatch of every type against allowedTags_, worked out once.
  std::bitset<256> passes_;

  // Changed by the sender task only, always under connectionsMutex_; the sender
  // reads it without the lock, every other task with it.
  std::vector<Client> connections_;
  mutable std::mutex connectionsMutex_;
  std::atomic<std::size_t> writing_{0};  // the index in connections_ the sender writes to

  // Written by start(), shut down by stop() from the main task.
  net::Socket listener_;
  std::mutex listenerMutex_;

  ShutdownSignal shutdownCh_;

  // The hand-over of a new client from the accept loop to the sender task: the
  // accept loop fills pending_ and requests a stop on wake_, which ends the
  // sender's wait for a message; the sender takes the client between two
  // messages and starts a fresh wake_.
  // Clients whose connection has ended are handed over the same way, without
  // waiting: the watcher appends to gone_ and requests a stop on wake_.
  std::mutex handMutex_;
  std::condition_variable_any handed_;
  std::optional<Client> pending_;
  std::vector<std::uint64_t> gone_;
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

  // The sender task's, for the clients it writes to itself (without send limits).
  struct alignas(kCacheLine) SendCounts {
    Count frames;
    Count bytes;
    Count disconnected;
  } sendCounts_;

  // Watches every registered client for the end of its connection. Made with
  // the server, so that no descriptor is needed for it once the relay runs.
  std::unique_ptr<HangUpWatcher> watcher_;
  std::uint64_t nextId_ = 1;  // the sender's

  // With send limits, the clients are the paced sender's, and connections_
  // stays empty; the sender task hands it the frames that pass.
  std::unique_ptr<PacedSender> paced_;

  // Scratch space of the sender task, kept to spare an allocation per frame.
  std::vector<const TcpMessage*> passing_;
  std::vector<std::size_t> failed_;
  std::vector<struct iovec> iov_;

  TaskBeat senderBeat_;
  std::thread sender_;
};

std::unique_ptr<BroadcastServer> createBroadcastServer(const std::string& host,
                                                       MessageChannel& input,
                                                       std::vector<std::string> allowedTags,
                                                       BroadcastLimits limits = {});

}  // namespace orlim
