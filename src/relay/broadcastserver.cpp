// Broadcast server.
//
// Threads: the accept loop runs in start(): it accepts clients, checks the
// port's allow list and client limit, and hands each client to the sender
// task, waiting until the sender has taken it. The sender task registers it
// with the port's delivery (relay/delivery.h) between two batches, so that it
// receives whole frames from the next one on; it takes frames from the
// server's broadcast queue and pushes every frame that passes the filter to
// the delivery. It runs for the life of the server, past the shutdown, so that
// the radar client never waits on this server's queue. It waits for "frames
// or a new client" without a general select: it receives from the queue with
// a stop token that the accept loop triggers when it hands a client over,
// renewed each time it has been used.
//
// Nothing is ever read from a client. Without limits the sender task writes
// to every client itself and waits for the slowest (blocking delivery); a
// client that has gone is noticed when a write to it fails, or by the
// delivery's hang-up watcher, so that clients that come and go while no frame
// passes do not pile up. A client that only shut down its sending side may
// still read: it keeps its frames. With send limits each client is written at
// its own pace by a task of the delivery's, and the sender task never waits
// for a client.

#include "relay/broadcastserver.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/fatal.h"
#include "log/log.h"
#include "relay/acceptretry.h"
#include "relay/listenretry.h"

namespace orlim {

namespace {

DeliveryHooks broadcastHooks() {
  DeliveryHooks hooks;
  hooks.slow = [](const DeliveryClient& client, std::string_view reason) {
    log::warnf("Dropped slow broadcast client {}: {}", client.address, reason);
  };
  hooks.failed = [](const DeliveryClient& client) {
    log::infof("Disconnected from broadcast server from {}", client.address);
  };
  hooks.hungUp = hooks.failed;
  hooks.written = [](const DeliveryClient& client, const TcpMessage& frame) {
    log::debugf("{} bytes written to {}", frame.size(), client.address);
  };
  hooks.wantWritten = [] { return log::enabled(log::Level::Debug); };
  hooks.unwatched = [](const DeliveryClient& client, int err) {
    log::warnf("Broadcast client {} is not watched for hang-ups: {}", client.address,
               net::errorText(err));
  };
  return hooks;
}

}  // namespace

BroadcastServer::BroadcastServer(BroadcastSettings settings, MessageChannel& input)
    : host_(std::move(settings.host)),
      input_(input),
      allowedTags_(std::move(settings.allowedTags)),
      limits_(std::move(settings.limits)) {
  for (int type = 0; type < 256; ++type) {
    passes_[type] = typeMatch(static_cast<std::uint8_t>(type), allowedTags_);
  }
  DeliverySettings delivery{limits_.send, true, [this](int err) {
                              log::warnf("Broadcast clients of {} wait for each other: {}", host_,
                                         net::errorText(err));
                            }};
  delivery_ = makeDelivery(delivery, broadcastHooks());
}

BroadcastServer::~BroadcastServer() {
  {
    std::lock_guard lock(handMutex_);
    ending_ = true;
    wake_.request_stop();
  }
  delivery_->end();  // releases a sender that writes, or waits to hand frames on
  if (sender_.joinable()) sender_.join();
}

std::unique_ptr<BroadcastServer> createBroadcastServer(BroadcastSettings settings,
                                                       MessageChannel& input) {
  return std::make_unique<BroadcastServer>(std::move(settings), input);
}

std::string BroadcastServer::name() const { return "Broadcast server (" + host_ + ")"; }

std::size_t BroadcastServer::clientCount() const { return delivery_->clientCount(); }

BroadcastStats BroadcastServer::stats() const {
  BroadcastStats stats;
  stats.clients = clientCount();
  stats.accepted = acceptCounts_.accepted.get();
  stats.refusedNotAllowed = acceptCounts_.refusedNotAllowed.get();
  stats.refusedMaxClients = acceptCounts_.refusedMaxClients.get();
  const DeliveryCounts& sent = delivery_->counts();
  stats.droppedSlowTimeout = sent.slowTimeout.get();
  stats.droppedSlowBacklog = sent.slowBacklog.get();
  stats.droppedDisconnected = sent.failed.get() + sent.hungUp.get();
  stats.framesSent = sent.frames.get();
  stats.bytesSent = sent.bytes.get();
  return stats;
}

void BroadcastServer::start() {
  // The sender drains the queue from the start, clients or not, so that this
  // server never holds up the radar client. Only the destructor ends it.
  sender_ = std::thread([this] { senderLoop(); });

  // A shutdown may come before the listener is stored, when stop() finds nothing
  // to close: look at the signal before listening and again after.
  if (shutdownCh_.stop_requested()) return;
  net::Result<net::Socket> listened =
      listenWaitingOutShortage(host_, shutdownCh_.get_token(), listenThrottle_);
  if (!listened) {
    if (listened.err == ECANCELED) return;  // the shutdown came while descriptors were short
    failProcess(listened.error);
  }
  {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listened.value);
  }
  if (!shutdownCh_.stop_requested()) acceptLoop();
  closeAllAtShutdown();
  std::lock_guard lock(listenerMutex_);
  listener_.close();
}

void BroadcastServer::stop() {
  std::lock_guard lock(listenerMutex_);
  // Shut down rather than close: the accept loop may still be using the descriptor.
  listener_.shutdownBoth();
}

void BroadcastServer::acceptLoop() {
  for (;;) {
    net::Result<net::Accepted> accepted = net::acceptTcp(listener_);
    if (accepted) {
      if (!admits(accepted.value)) continue;  // closed here, never registered
      acceptCounts_.accepted.add();
      auto connection = std::make_shared<net::Socket>(std::move(accepted.value.socket));
      if (!handOver({std::move(connection), std::move(accepted.value.remote)})) return;
      continue;
    }
    if (shutdownCh_.stop_requested()) return;
    const int err = accepted.err;
    const bool again = retryAccept(err, acceptThrottle_, [&](std::uint64_t covered) {
      log::warnf("Error while accepting a broadcast client: {} ({})", net::errorText(err),
                 timesText(covered));
    });
    if (!again) failProcess("accept tcp " + host_ + ": " + net::errorText(err));
  }
}

bool BroadcastServer::admits(const net::Accepted& accepted) {
  const auto* peer = reinterpret_cast<const sockaddr*>(&accepted.peer);
  if (limits_.allow && !limits_.allow->permits(peer)) {
    acceptCounts_.refusedNotAllowed.add();
    log::warnf("Refused broadcast client {}: not allowed", accepted.remote);
    return false;
  }
  // Every client accepted before has been registered (the hand-over waits for it).
  if (limits_.maxClients > 0) {
    const std::size_t count = clientCount();
    if (count >= limits_.maxClients) {
      acceptCounts_.refusedMaxClients.add();
      log::infof("Refused broadcast client {}: {} clients already", accepted.remote, count);
      return false;
    }
  }
  return true;
}

bool BroadcastServer::handOver(DeliveryClient client) {
  std::unique_lock lock(handMutex_);
  pending_ = std::move(client);
  wake_.request_stop();
  if (handed_.wait(lock, shutdownCh_.get_token(), [&] { return !pending_; })) return true;
  pending_.reset();
  return false;
}

void BroadcastServer::closeAllAtShutdown() {
  const std::size_t count = delivery_->clientCount();
  if (count == 0) return;
  log::infof("Shutdown {} broadcast connections", count);
  // Each client leaves as its sender finds it gone.
  delivery_->shutdownAll();
}

void BroadcastServer::senderLoop() {
  TaskRun run(senderBeat_);
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  for (;;) {
    std::optional<DeliveryClient> client;
    std::stop_token wake;
    {
      std::lock_guard lock(handMutex_);
      if (ending_) return;
      client = std::exchange(pending_, std::nullopt);
      // Renewed once used: by a client just taken, or one withdrawn at shutdown.
      if (wake_.stop_requested()) wake_ = std::stop_source();
      wake = wake_.get_token();
    }
    if (client) {
      log::infof("Connected to broadcast server from {}", client->address);
      delivery_->add(std::move(*client));
      handed_.notify_all();
      continue;
    }
    // Every frame waiting goes to each client at once.
    const bool received = [&] {
      DesignedWait wait(senderBeat_);
      return input_.receiveAll(batch, kMaxBatch, wake);
    }();
    if (!received) continue;  // a client is waiting, or the end has come
    fanOut(batch);
    batch.clear();
  }
}

std::string BroadcastServer::clientBeingWritten() const { return delivery_->clientBeingWritten(); }

void BroadcastServer::fanOut(const std::vector<TcpMessage>& frames) {
  passing_.clear();
  for (const TcpMessage& frame : frames) {
    if (passes_[frame.type()]) passing_.push_back(&frame);
  }
  if (passing_.empty()) return;
  // A client that does not read holds the sender here, without limits, by
  // design: back-pressure. With them, until the slowest client's window has room.
  DesignedWait wait(senderBeat_);
  delivery_->push(passing_);
}

}  // namespace orlim
