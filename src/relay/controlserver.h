#pragma once
// ControlServer: the control port, a TCP listener for one two-way control
// client at a time.
//
// Every radar message is written to the control client while one is connected
// and dropped while none is; every frame the client sends goes by the fan-out
// route: to the control queue (to the radar), then to the dump queue. While a client is served the
// listening socket is closed, so a second client is refused; once the client's
// connection has ended the port listens again at the same address.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/allowlist.h"
#include "base/channel.h"
#include "base/counters.h"
#include "base/logthrottle.h"
#include "base/net.h"
#include "frame/queues.h"
#include "frame/tcpmessage.h"
#include "relay/delivery.h"
#include "relay/fanoutroute.h"
#include "relay/framegate.h"
#include "relay/linkstatus.h"
#include "service/liveness.h"
#include "service/service.h"

namespace orlim {

// The control port's opt-in limits on its client; the defaults take a client
// from everywhere and wait for it.
struct ControlLimits {
  SendLimits send;                 // any(): written at its own pace, dropped when too slow
  std::optional<AllowList> allow;  // none: every peer
  // A client from which no byte has come for this long is dropped, so that
  // one that says nothing does not hold the only control slot; 0: never.
  std::chrono::milliseconds idleTimeout{0};
};

struct ControlSettings {
  std::string host;  // the listening address
  ControlLimits limits{};
  // Each client frame carries the time at which it was read (for a dump
  // index); otherwise the clock is read for it only when the route has a tap.
  bool stampTimes = false;
};

// What the control server has counted since it was made, read at one moment.
struct ControlStats {
  bool connected = false;
  std::uint64_t framesReceived = 0;  // from the client
  std::uint64_t bytesReceived = 0;
  std::uint64_t framesSent = 0;  // to the client
  std::uint64_t bytesSent = 0;
};

class ControlServer : public Service, public HasShutdownChannel, public LinkStatus {
 public:
  // The radar's frames come from `radarChannel` (the radar queue); the
  // client's frames go by `route`.
  ControlServer(ControlSettings settings, MessageChannel& radarChannel, const ActiveRoute& route);
  // Ends every task that start() started and waits for them: the forwarding
  // task, and the read task of a client still connected. Call it only once
  // start() has returned or was never called.
  ~ControlServer() override;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // "Control server (<host>)".
  std::string name() const override;
  // Listens, serves one client after another; returns only at shutdown.
  void start() override;
  // Wakes a pending accept by shutting the current listener down, if there is one.
  void stop() override;
  ShutdownSignal shutdownChannel() override { return shutdownCh_; }
  // True while a control client is registered.
  bool isConnected() const override;
  // The current client's address; empty when none is connected.
  std::string clientAddress() const;
  ControlStats stats() const;
  // The forwarding task's and the client read task's marks, for the watchdog.
  const TaskBeat& forwarderBeat() const { return forwarderBeat_; }
  const TaskBeat& readerBeat() const { return readerBeat_; }
  // Open while a client is registered: the radar's frames are wanted only then.
  const FrameGate& radarFramesGate() const { return gate_; }

 private:
  // Listens at host (waiting out a shortage of descriptors, ending the process
  // on any other failure) and waits for one client, whose address goes to
  // `peer`; no connection when the shutdown came first.
  bool startReader(net::Connection client, const std::string& peer);
  net::Connection listenAndAccept(std::string& peer);
  net::Connection acceptClient(const net::Socket& listener, std::string& peer);
  // Serves one accepted client until its connection ends.
  void read(net::Connection connection, const std::string& peer);
  // Reads the client's frames and hands each to the route.
  // True when reading failed (logged), false on the owner's stop.
  bool queueFrames(const net::Socket& client, const std::string& peer,
                   const std::stop_token& retired);
  // Takes every radar message and hands it to the client, if there is one.
  void forward();
  // Clears `connection_` if it still holds `failed`, and stops writing to it.
  void forget(const net::Connection& failed);
  DeliveryHooks deliveryHooks();
  // The real-time clock in nanoseconds since the epoch.
  static std::int64_t receiptNow();

  const std::string host_;
  MessageChannel& radarChannel_;
  const ActiveRoute& route_;
  const ControlLimits limits_;
  const bool stampTimes_;

  mutable std::mutex mutex_;    // guards connection_, peer_ and listener_
  net::Connection connection_;  // the registered client, cleared when it ends or a write fails
  std::string peer_;            // its remote address, kept from the moment it was accepted
  std::shared_ptr<net::Socket> listener_;
  FrameGate gate_;  // changed with connection_, under mutex_

  // Used by start's task alone.
  LogThrottle listenThrottle_;
  LogThrottle acceptThrottle_;

  Channel<bool> disconnectedCh_{0};
  ShutdownSignal shutdownCh_;
  std::stop_source retire_;  // the owner's stop: requested by the destructor alone

  // The client of the moment, and how the radar's frames reach it: blocking
  // sends on the forwarding task, or at the client's pace with send limits.
  std::unique_ptr<Delivery> delivery_;

  TrafficCounts received_;  // by the read task of the client of the moment

  TaskBeat forwarderBeat_;
  TaskBeat readerBeat_;    // each client's read task in turn
  std::thread forwarder_;  // started by start(), runs until the server is destroyed
  std::thread reader_;     // the read task of the latest client
};

std::unique_ptr<ControlServer> createControlServer(ControlSettings settings,
                                                   MessageChannel& radarChannel,
                                                   const ActiveRoute& route);

}  // namespace orlim
