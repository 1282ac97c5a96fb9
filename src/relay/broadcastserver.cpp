// Broadcast server.
//
// Three tasks. The accept loop runs in start(): it accepts clients and hands
// each one to the sender task, waiting until the sender has taken it. The
// sender task takes frames from the server's broadcast queue and writes every
// frame that passes the filter to every registered client; it runs for the life
// of the server, past the shutdown, so that the radar client never waits on
// this server's queue. The hang-up watcher (below) runs as long, and only tells
// the sender which clients left.
//
// Only the sender task changes the connection set, so it walks the set without
// taking the lock and without a copy; every change it makes (a client added or
// dropped) holds the lock, and so does every reader in another task (the accept
// loop at shutdown, the status service counting clients). A client is
// registered between two fan-outs, never during one, and so receives whole
// frames from the next one on.
//
// The sender waits for "a frame, a new client or a departed one" without a
// general select: it receives from the queue with a stop token that the accept
// loop triggers when it hands a client over, and the watcher when it reports a
// departure. The token is renewed each time it has been used.
//
// Nothing is ever read from a client. A client that has gone is noticed in
// one of two ways, and is then closed and dropped while the others carry on:
// - a write to it fails (the fan-out path, at no extra cost per frame);
// - the hang-up watcher, a third task blocked in epoll on every registered
//   client, sees its connection end (a reset, an error, a hang-up in both
//   directions, or keep-alive giving up on it) and hands the client's id to the
//   sender the way new clients are handed over; the sender drops it between
//   two fan-outs. So clients that come and go while no frame passes do not pile
//   up. A client that only shut down its sending side (end of stream towards
//   us) may still read: it is not watched for that, and keeps its frames.
// After the shutdown the watcher's notices are ignored: the clients that the
// shutdown closed stay registered until a write to each fails, as before.
//
// A port with send limits hands its clients to a paced sender instead (see
// relay/pacedsender.h): the sender task then only filters and hands frames
// on, never waiting for a client, and the paced sender's own epoll loop sees
// hang-ups, so the watcher is not used. Allow list and client limit are
// checked at accept, before a client is handed over.

#include "relay/broadcastserver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>

#include "base/fatal.h"
#include "base/utf8.h"
#include "frame/framereader.h"
#include "frame/messagetype.h"
#include "log/log.h"
#include "relay/acceptretry.h"
#include "relay/batchwrite.h"
#include "relay/hangupwatcher.h"
#include "relay/listenretry.h"

namespace orlim {

namespace {

PacedSender::Hooks broadcastHooks() {
  PacedSender::Hooks hooks;
  hooks.slow = [](const PacedSender::Client& client, std::string_view reason) {
    log::warnf("Dropped slow broadcast client {}: {}", client.address, reason);
  };
  hooks.failed = [](const PacedSender::Client& client) {
    log::infof("Disconnected from broadcast server from {}", client.address);
  };
  hooks.hungUp = hooks.failed;
  hooks.written = [](const PacedSender::Client& client, const TcpMessage& frame) {
    log::debugf("{} bytes written to {}", frame.size(), client.address);
  };
  hooks.wantWritten = [] { return log::enabled(log::Level::Debug); };
  return hooks;
}

}  // namespace

BroadcastServer::BroadcastServer(std::string host, MessageChannel& input,
                                 std::vector<std::string> allowedTags, BroadcastLimits limits)
    : host_(std::move(host)),
      input_(input),
      allowedTags_(std::move(allowedTags)),
      limits_(std::move(limits)) {
  for (int type = 0; type < 256; ++type) {
    passes_[type] = typeMatch(static_cast<std::uint8_t>(type), allowedTags_);
  }
  if (limits_.send.any()) {
    paced_ = std::make_unique<PacedSender>(limits_.send, broadcastHooks());
    if (const int err = paced_->setupError()) {
      log::warnf("Broadcast clients of {} wait for each other: {}", host_, net::errorText(err));
      paced_.reset();
    }
  }
  if (!paced_) {
    watcher_ = std::make_unique<HangUpWatcher>([this](std::uint64_t id) { clientGone(id); });
  }
}

BroadcastServer::~BroadcastServer() {
  {
    std::lock_guard lock(handMutex_);
    ending_ = true;
    wake_.request_stop();
  }
  {
    // Wakes a sender blocked in a write to a client that does not read.
    std::lock_guard lock(connectionsMutex_);
    for (const Client& client : connections_) client.connection->shutdownBoth();
  }
  if (paced_) paced_->end();  // releases a sender that waits to hand frames on
  if (sender_.joinable()) sender_.join();
  // Its task hands notices to the members above: end it before they go.
  watcher_.reset();
  paced_.reset();
}

std::unique_ptr<BroadcastServer> createBroadcastServer(const std::string& host,
                                                       MessageChannel& input,
                                                       std::vector<std::string> allowedTags,
                                                       BroadcastLimits limits) {
  return std::make_unique<BroadcastServer>(host, input, std::move(allowedTags), std::move(limits));
}

std::string BroadcastServer::name() const { return "Broadcast server (" + host_ + ")"; }

std::size_t BroadcastServer::clientCount() const {
  if (paced_) return paced_->clientCount();
  std::lock_guard lock(connectionsMutex_);
  return connections_.size();
}

BroadcastStats BroadcastServer::stats() const {
  BroadcastStats stats;
  stats.clients = clientCount();
  stats.accepted = acceptCounts_.accepted.get();
  stats.refusedNotAllowed = acceptCounts_.refusedNotAllowed.get();
  stats.refusedMaxClients = acceptCounts_.refusedMaxClients.get();
  if (paced_) {
    const PacedSender::Counts& paced = paced_->counts();
    stats.droppedSlowTimeout = paced.slowTimeout.get();
    stats.droppedSlowBacklog = paced.slowBacklog.get();
    stats.droppedDisconnected = paced.failed.get() + paced.hungUp.get();
    stats.framesSent = paced.frames.get();
    stats.bytesSent = paced.bytes.get();
  } else {
    stats.droppedDisconnected = sendCounts_.disconnected.get();
    stats.framesSent = sendCounts_.frames.get();
    stats.bytesSent = sendCounts_.bytes.get();
  }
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

// False when the shutdown came while the sender was still busy; the client is
// then closed without being registered.
bool BroadcastServer::handOver(Client client) {
  std::unique_lock lock(handMutex_);
  pending_ = std::move(client);
  wake_.request_stop();
  if (handed_.wait(lock, shutdownCh_.get_token(), [&] { return !pending_; })) return true;
  pending_.reset();
  return false;
}

void BroadcastServer::closeAllAtShutdown() {
  if (paced_) {
    if (const std::size_t count = paced_->clientCount()) {
      log::infof("Shutdown {} broadcast connections", count);
      paced_->shutdownAll();
    }
    return;
  }
  std::lock_guard lock(connectionsMutex_);
  if (connections_.empty()) return;
  log::infof("Shutdown {} broadcast connections", connections_.size());
  // The clients stay in the set: the sender drops each on its next failed write.
  for (const Client& client : connections_) client.connection->shutdownBoth();
}

void BroadcastServer::senderLoop() {
  TaskRun run(senderBeat_);
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  std::vector<std::uint64_t> departed;
  for (;;) {
    std::optional<Client> client;
    std::stop_token wake;
    {
      std::lock_guard lock(handMutex_);
      if (ending_) return;
      if (pending_) {
        client = std::move(pending_);
        pending_.reset();
      }
      departed.swap(gone_);
      // Renewed once used: by a client or a notice just taken, or by a client
      // withdrawn at shutdown.
      if (wake_.stop_requested()) wake_ = std::stop_source();
      wake = wake_.get_token();
    }
    if (client) {
      registerClient(std::move(*client));
      handed_.notify_all();
    }
    if (!departed.empty()) {
      dropDeparted(departed);
      departed.clear();
    }
    if (client) continue;
    // Every frame waiting is written to each client with one writev.
    const bool received = [&] {
      DesignedWait wait(senderBeat_);
      return input_.receiveAll(batch, kMaxBatch, wake);
    }();
    if (!received) continue;  // a client or a notice is waiting
    fanOut(batch);
    batch.clear();
  }
}

void BroadcastServer::registerClient(Client client) {
  log::infof("Connected to broadcast server from {}", client.address);
  if (paced_) {
    paced_->add({std::move(client.connection), std::move(client.address)});
    return;
  }
  client.id = nextId_++;
  // A client that has already gone is reported at once, and dropped on the next turn.
  if (const int err = watcher_->watch(client.connection->fd(), client.id)) {
    log::warnf("Broadcast client {} is not watched for hang-ups: {}", client.address,
               net::errorText(err));
  }
  std::lock_guard lock(connectionsMutex_);
  connections_.push_back(std::move(client));
}

void BroadcastServer::clientGone(std::uint64_t id) {
  std::lock_guard lock(handMutex_);
  gone_.push_back(id);
  wake_.request_stop();
}

void BroadcastServer::dropDeparted(const std::vector<std::uint64_t>& ids) {
  // The shutdown closed every client itself; they stay until a write fails.
  if (shutdownCh_.stop_requested()) return;
  for (std::uint64_t id : ids) {
    // A client already dropped after a failed write is not found.
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [id](const Client& c) { return c.id == id; });
    if (it == connections_.end()) continue;
    log::infof("Disconnected from broadcast server from {}", it->address);
    sendCounts_.disconnected.add();
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(it);  // the last reference: the descriptor is closed
  }
}

std::string BroadcastServer::clientBeingWritten() const {
  if (paced_) return {};
  std::lock_guard lock(connectionsMutex_);
  const std::size_t i = writing_.load(std::memory_order_relaxed);
  return i < connections_.size() ? connections_[i].address : std::string();
}

void BroadcastServer::fanOut(const std::vector<TcpMessage>& frames) {
  // With nobody to write to the frames are dropped; the filter need not be asked.
  if (!paced_ && connections_.empty()) return;
  passing_.clear();
  for (const TcpMessage& frame : frames) {
    if (passes_[frame.type()]) passing_.push_back(&frame);
  }
  if (passing_.empty()) return;
  if (paced_) {
    DesignedWait wait(senderBeat_);  // until the slowest client's window has room
    paced_->push(passing_);
    return;
  }
  failed_.clear();
  std::uint64_t passingBytes = 0;
  for (const TcpMessage* frame : passing_) passingBytes += frame->size();
  // Counted once per batch rather than per frame and client.
  std::uint64_t framesSent = 0;
  std::uint64_t bytesSent = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    writing_.store(i, std::memory_order_relaxed);
    const net::IoResult result = writeFrames(connections_[i], passing_);
    if (result.ok()) {
      framesSent += passing_.size();
      bytesSent += passingBytes;
      continue;
    }
    framesSent += progressOf(passing_, result.bytes).whole;
    bytesSent += result.bytes;
    failed_.push_back(i);
  }
  sendCounts_.frames.add(framesSent);
  sendCounts_.bytes.add(bytesSent);
  if (failed_.empty()) return;
  sendCounts_.disconnected.add(failed_.size());
  std::lock_guard lock(connectionsMutex_);
  // Back to front, so the indexes still left stay valid. Letting go of the last
  // reference closes the descriptor.
  for (auto it = failed_.rbegin(); it != failed_.rend(); ++it) {
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

// Writes the frames, all of them shared and none copied, in one system call
// where the kernel takes them at once.
net::IoResult BroadcastServer::writeFrames(const Client& client,
                                           const std::vector<const TcpMessage*>& frames) {
  const net::IoResult result = [&] {
    // A client that does not read holds the sender here by design: back-pressure.
    DesignedWait wait(senderBeat_);
    return sendFrames(client.connection->fd(), frames, iov_);
  }();
  if (log::enabled(log::Level::Debug)) {
    // One line per frame that went out whole.
    const std::size_t whole = progressOf(frames, result.bytes).whole;
    for (std::size_t i = 0; i < whole; ++i) {
      log::debugf("{} bytes written to {}", frames[i]->size(), client.address);
    }
  }
  if (!result.ok()) log::infof("Disconnected from broadcast server from {}", client.address);
  return result;
}

}  // namespace orlim
