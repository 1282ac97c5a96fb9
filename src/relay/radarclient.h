#pragma once
// RadarClient: the one TCP link to the radar, kept up for as long as the
// relay runs.
//
// Two tasks work here. The connect task connects, reads the radar's frames and
// hands them to the fan-out route (relay/fanoutroute.h), which knows every
// consumer; frames that have arrived together (whole in the read-ahead buffer
// or the socket) are handed on together. After a failed attempt or a lost
// link it pauses for `connectTimeout` (and until at least 100 ms after the
// attempt began) and tries again; the lines of an outage that goes on are
// rate-limited. The control writer task takes the control client's
// frames from the control queue and writes them to the radar, or drops them while there is no link.
// The status service asks isConnected().

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/counters.h"
#include "base/logthrottle.h"
#include "base/net.h"
#include "frame/queues.h"
#include "frame/tcpmessage.h"
#include "relay/fanoutroute.h"
#include "relay/linkstatus.h"
#include "service/liveness.h"

namespace orlim {

// What the radar client has counted since it was made.
struct RadarCounts {
  // The connect task's.
  struct alignas(kCacheLine) Link {
    Count attempts;        // connection attempts that ended (the stop's are not counted)
    Count established;     // links that came up
    Count losses;          // links that ended, other than by the stop
    Count lastFrameNanos;  // system clock, nanoseconds since the epoch; 0: no frame yet
  } link;
  // The connect task's: frames and bytes read, by message type code.
  struct alignas(kCacheLine) ByType {
    std::array<Count, 256> frames;
    std::array<Count, 256> bytes;
  } received;
  TrafficCounts written;  // the control writer task's: frames written to the radar
};

struct RadarSettings {
  std::string host;  // the radar's `host:port`
  // The pause after a failed attempt or a lost link; none for 0 or less.
  std::chrono::milliseconds connectTimeout{0};
  // A link on which no byte has come for this long is ended as if it had been
  // lost; 0 or less: never.
  std::chrono::milliseconds idleTimeout{0};
};

class RadarClient : public LinkStatus {
 public:
  // The radar's frames go by `route`; the control client's frames come from
  // `controlChannel` (the control queue).
  RadarClient(RadarSettings settings, const ActiveRoute& route, MessageChannel& controlChannel);
  RadarClient(const RadarClient&) = delete;
  RadarClient& operator=(const RadarClient&) = delete;

  // Starts the control writer task, then connects, reads and reconnects until
  // a stop is requested on `stop`, which ends a connection attempt, a read or
  // a write in progress; returns once both tasks have ended. What the stop cuts
  // short is not logged as a failure: the relay stops it only in its teardown.
  void connect(std::stop_token stop = {});

  // Reads frames from a newly opened connection until an error, then clears
  // the current connection. Each frame's message line is logged as it is read.
  void read(const net::Connection& connection);

  // Hands the frames, in order, to the route of the moment, waiting while a
  // queue is full.
  void processMessages(std::span<const TcpMessage> messages);

  // The control writer task: writes every frame of the control queue to the
  // radar. Runs until the token given to connect() is stopped.
  void readFromControlServer();

  bool isConnected() const override;

  const RadarCounts& counts() const { return counts_; }
  // The connect task's and the control writer task's marks, for the watchdog.
  const TaskBeat& linkBeat() const { return linkBeat_; }
  const TaskBeat& writerBeat() const { return writerBeat_; }
  // The socket layer's text of the last failed connection attempt; empty when none failed.
  std::string lastError() const;

  // The pause after a failed attempt or a lost link: `connectTimeout`, none
  // for 0 or less, and at most ten years.
  static std::chrono::milliseconds pauseFor(std::chrono::milliseconds connectTimeout);

  // The shortest time from the start of one attempt to the start of the next,
  // whatever the pause: a radar that refuses at once is tried at most ten
  // times a second, rather than tens of thousands.
  static constexpr std::chrono::milliseconds kAttemptSpacing{100};

 private:
  net::Connection current() const;
  void setCurrent(net::Connection connection);
  void logFailedAttempt(const std::string& reason);
  void pause(std::chrono::steady_clock::time_point attemptBegan);

  const RadarSettings settings_;
  const ActiveRoute& route_;
  MessageChannel& controlChannel_;

  mutable std::mutex mutex_;
  net::Connection connection_;  // guarded by mutex_: present exactly while a link is up

  RadarCounts counts_;
  TaskBeat linkBeat_;
  TaskBeat writerBeat_;
  mutable std::mutex errorMutex_;
  std::string lastError_;  // guarded by errorMutex_; changes only on a failed attempt

  // The connect task's: attempt and failure lines of an outage, rate-limited.
  RepeatedLine tryingLine_;
  RepeatedLine failedLine_;
  RepeatedLine reasonLine_;

  std::stop_token stop_;  // set once by connect(), before the writer task starts
  std::mutex pauseMutex_;
  std::condition_variable_any pauseDone_;
};

std::unique_ptr<RadarClient> createRadarClient(RadarSettings settings, const ActiveRoute& route,
                                               MessageChannel& controlServerChannel);

}  // namespace orlim
