// The control server's tasks and how they meet.
//
// - start (the runner's task): listen, accept one client, register it, close
//   the listener, then wait for the client's disconnect notice or the shutdown
//   signal; after a notice it listens again.
// - forwarding task (one, started by start, ended only by the owner): takes
//   every radar message and writes it to the registered client, or drops it
//   when none is registered. The radar link queues its frames here only while
//   `gate_` is open, which it is from just before a client is registered
//   until it is unregistered (both under `mutex_`), so this task does not
//   wake for frames nobody takes. A failed write unregisters the client but does
//   not close it: its read task sees the end of the connection and reports it.
//   It outlives the shutdown, so that the radar client, which still feeds the
//   services stopped after this one, never waits on the radar queue.
// - read task (one per client): reads the client's frames and hands each to
//   the fan-out route (the control queue, then the dump queue); when reading
//   fails, every frame read before has been queued. It closes the client,
//   unregisters it and hands the disconnect notice to start.
//
// Two stops: the runner's (the shutdown signal, then stop() shuts the listener
// down) ends start; the owner's (the destructor, after start has returned)
// ends the forwarding task and a read task that still runs, and what it cuts
// short is not logged.
//
// `connection_` and `listener_` are shared with other tasks and guarded by
// `mutex_`; a task takes the connection once and works with what it took. A
// client is "closed" from another task with shutdownBoth(): the descriptor goes
// away only with its last owner, so no write can reach a reused descriptor.
//
// The frame read from the client is already its own shared allocation, so
// every queue of the route gets that very frame; nothing copies it.
//
// The forwarding task hands every radar message to the port's delivery
// (relay/delivery.h), which holds the client from its registration to its
// departure: without limits it writes on the forwarding task and waits for
// the client; with send limits a task of its own writes at the client's pace,
// and a client that falls too far behind is shut down there; its read task
// then sees the end of the connection and reports it as for any departure.

#include "relay/controlserver.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/durationtext.h"
#include "base/fatal.h"
#include "frame/framereader.h"
#include "frame/messagetype.h"
#include "log/log.h"
#include "relay/acceptretry.h"
#include "relay/listenretry.h"

namespace orlim {

ControlServer::ControlServer(ControlSettings settings, MessageChannel& radarChannel,
                             const ActiveRoute& route)
    : host_(std::move(settings.host)),
      radarChannel_(radarChannel),
      route_(route),
      limits_(std::move(settings.limits)),
      stampTimes_(settings.stampTimes) {
  DeliverySettings delivery{limits_.send, false, [this](int err) {
                              log::warnf("The control client of {} is waited for: {}", host_,
                                         net::errorText(err));
                            }};
  delivery_ = makeDelivery(delivery, deliveryHooks());
}

ControlServer::~ControlServer() {
  // start has returned, so the shutdown signal has been closed: a read task
  // that offers its notice gives up at once.
  retire_.request_stop();
  if (reader_.joinable()) reader_.join();
  delivery_->end();  // releases a forwarding task that writes, or waits to hand frames on
  if (forwarder_.joinable()) forwarder_.join();
}

DeliveryHooks ControlServer::deliveryHooks() {
  DeliveryHooks hooks;
  hooks.slow = [](const DeliveryClient& client, std::string_view reason) {
    log::warnf("Dropped slow control client {}: {}", client.address, reason);
  };
  hooks.failed = [this](const DeliveryClient& client) {
    log::warnf("Disconnected from control server from {}", client.address);
    forget(client.connection);
  };
  // The read task sees the same end of the connection, and reports it.
  hooks.hungUp = [](const DeliveryClient&) {};
  hooks.written = [](const DeliveryClient&, const TcpMessage& frame) {
    if (log::enabled(log::Level::Trace))
      log::tracef("To control port: {}", log::byteList(frame.bytes()));
    log::debugf("{} bytes written to control port", frame.size());
  };
  hooks.wantWritten = [] { return log::enabled(log::Level::Debug); };
  return hooks;
}

std::string ControlServer::name() const { return "Control server (" + host_ + ")"; }

bool ControlServer::isConnected() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

ControlStats ControlServer::stats() const {
  ControlStats stats;
  stats.connected = isConnected();
  stats.framesReceived = received_.frames.get();
  stats.bytesReceived = received_.bytes.get();
  const DeliveryCounts& sent = delivery_->counts();
  stats.framesSent = sent.frames.get();
  stats.bytesSent = sent.bytes.get();
  return stats;
}

std::string ControlServer::clientAddress() const {
  std::lock_guard lock(mutex_);
  return peer_;
}

void ControlServer::stop() {
  std::lock_guard lock(mutex_);
  // Shut down, not closed: start may still be inside accept on it, and closes it itself.
  if (listener_) listener_->shutdownBoth();
}

void ControlServer::start() {
  forwarder_ = std::thread([this] { forward(); });  // ended by the destructor alone
  for (;;) {
    std::string peer;
    net::Connection client = listenAndAccept(peer);
    if (!client) return;  // shutdown while waiting for a client: nothing to log or close

    {
      std::lock_guard lock(mutex_);
      gate_.open();
      connection_ = client;
      peer_ = peer;
    }
    log::infof("Connected to control server from {}", peer);
    delivery_->add({client, peer});
    // The previous client's read task has handed over its notice and is ending.
    if (reader_.joinable()) reader_.join();
    // Until this client is gone the port refuses connections: its listener
    // was closed when it was accepted.
    const bool served = startReader(std::move(client), peer);
    if (!served) continue;  // the port listens again at once

    if (disconnectedCh_.receive(shutdownCh_.get_token())) continue;
    log::infof("Shutdown control connection");
    net::Connection current;
    {
      std::lock_guard lock(mutex_);
      current = connection_;
    }
    if (current) current->shutdownBoth();
    return;
  }
}

// The read task becomes the client's owner; start keeps no reference, so the
// descriptor is closed as soon as read lets go of it. When the system gives
// no task (its limit of tasks reached), the client is refused and the port
// goes on.
bool ControlServer::startReader(net::Connection client, const std::string& peer) {
  try {
    reader_ = std::thread([this, client, peer]() mutable { read(std::move(client), peer); });
    return true;
  } catch (const std::system_error& e) {
    log::warnf("Refused control client {}: no task to serve it: {}", peer,
               net::errorText(e.code().value()));
    client->shutdownBoth();
    forget(client);
    return false;
  }
}

net::Connection ControlServer::listenAndAccept(std::string& peer) {
  net::Result<net::Socket> listened =
      listenWaitingOutShortage(host_, shutdownCh_.get_token(), listenThrottle_);
  if (!listened) {
    if (listened.err == ECANCELED) return nullptr;  // the shutdown came while waiting
    failProcessDated(listened.error);  // a line stamped with the local time, outside the log
  }
  auto listener = std::make_shared<net::Socket>(std::move(listened.value));
  {
    // stop() may have run before this listener existed; then nobody else would
    // close it, so look at the signal under the same lock that stop() takes.
    std::lock_guard lock(mutex_);
    if (shutdownCh_.stop_requested()) return nullptr;
    listener_ = listener;
  }
  net::Connection client = acceptClient(*listener, peer);
  // Closed at once (the local handle is the last one), before the client is
  // registered: a second client that came meanwhile would wait in this
  // listener's backlog only to be reset when it closes, rather than be
  // refused and try again.
  std::lock_guard lock(mutex_);
  listener_.reset();
  return client;
}

net::Connection ControlServer::acceptClient(const net::Socket& listener, std::string& peer) {
  for (;;) {
    net::Result<net::Accepted> accepted = net::acceptTcp(listener);
    if (accepted) {
      const auto* address = reinterpret_cast<const sockaddr*>(&accepted.value.peer);
      if (limits_.allow && !limits_.allow->permits(address)) {
        log::warnf("Refused control client {}: not allowed", accepted.value.remote);
        continue;  // closed here; the port goes on listening
      }
      peer = std::move(accepted.value.remote);
      return std::make_shared<net::Socket>(std::move(accepted.value.socket));
    }
    // stop() requests the signal before it shuts the listener down.
    if (shutdownCh_.stop_requested()) return nullptr;
    const int err = accepted.err;
    const std::string text =
        "accept tcp " + net::localAddress(listener.fd()) + ": " + net::errorText(err);
    const bool again = retryAccept(err, acceptThrottle_, [&](std::uint64_t covered) {
      log::warnf("Accept error on control port, trying again: {} ({})", text, timesText(covered));
    });
    if (!again) log::panic(text);
  }
}

void ControlServer::read(net::Connection connection, const std::string& peer) {
  TaskRun run(readerBeat_);
  const std::stop_token retired = retire_.get_token();
  {
    // The owner's stop wakes a read from the client that waits.
    std::stop_callback wake(retired, [socket = connection.get()] { socket->shutdownBoth(); });
    if (!queueFrames(*connection, peer, retired)) return;  // the owner's stop: nothing more to do
  }
  connection->shutdownBoth();
  forget(connection);
  // read holds the last reference now (but for a forwarding write in flight,
  // which fails at once on the shut-down socket), so the descriptor is closed
  // here and not when the next client comes. The port then listens again with
  // that descriptor free.
  connection.reset();
  // Once start has returned nobody takes the notice; the shutdown signal lets it go.
  DesignedWait wait(readerBeat_);
  disconnectedCh_.send(true, shutdownCh_.get_token());
}

bool ControlServer::queueFrames(const net::Socket& client, const std::string& peer,
                                const std::stop_token& retired) {
  BufferedReader reader(client.fd(), retired);
  bool idle = false;
  if (limits_.idleTimeout.count() > 0) {
    reader.setIdleLimit(limits_.idleTimeout, [&] {
      idle = true;
      log::warnf("Dropped idle control client {}: nothing received for {}", peer,
                 durationText(limits_.idleTimeout));
      client.shutdownBoth();  // the read then ends as at the end of the stream
    });
  }
  for (;;) {
    TcpMessage message;
    ReadError error;
    const bool read = [&] {
      DesignedWait wait(readerBeat_);
      return readTcpMessage(reader, message, error);
    }();
    if (!read) {
      if (error.stopped) return false;
      if (idle) return true;  // said above
      if (error.err == ETIMEDOUT && limits_.send.timeout.count() > 0) {
        // The socket's user timeout is the send timeout: the client took no
        // byte for that long, and the kernel gave up on it before the paced
        // sender did. Reported as the paced sender would.
        log::warnf("Dropped slow control client {}: no progress for {}", peer,
                   durationText(limits_.send.timeout));
      } else {
        log::warnf("Error while reading from control port: {}", error.text());
      }
      return true;
    }
    // The clock is read only for a dump index or a tap, which alone need the time.
    const FanOutRoute& route = route_.current();
    const bool stamp = stampTimes_ || route.wantsReceiptTimes();
    message.setReceipt(stamp ? receiptNow() : 0, Direction::FromControl);
    received_.frames.add();
    received_.bytes.add(message.size());
    log::debugf("{} bytes message read from control port", message.size());
    log::debugf("{}", messageLine(message));
    DesignedWait wait(readerBeat_);
    if (!route.fromControl(message, retired)) return false;
  }
}

void ControlServer::forward() {
  const std::stop_token retired = retire_.get_token();
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  std::vector<const TcpMessage*> frames;
  frames.reserve(kMaxBatch);
  TaskRun run(forwarderBeat_);
  for (;;) {
    batch.clear();
    const bool received = [&] {
      DesignedWait wait(forwarderBeat_);
      return radarChannel_.receiveAll(batch, kMaxBatch, retired);
    }();
    if (!received) return;
    frames.clear();
    for (const TcpMessage& frame : batch) frames.push_back(&frame);
    // Dropped there while no client is registered. Every frame waiting goes
    // out at once; the client takes them at its own pace.
    DesignedWait wait(forwarderBeat_);
    delivery_->push(frames);
  }
}

std::int64_t ControlServer::receiptNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ControlServer::forget(const net::Connection& failed) {
  {
    std::lock_guard lock(mutex_);
    if (connection_ == failed) {
      connection_.reset();
      peer_.clear();
      gate_.shut();
    }
  }
  delivery_->remove(failed);
}

std::unique_ptr<ControlServer> createControlServer(ControlSettings settings,
                                                   MessageChannel& radarChannel,
                                                   const ActiveRoute& route) {
  return std::make_unique<ControlServer>(std::move(settings), radarChannel, route);
}

}  // namespace orlim
