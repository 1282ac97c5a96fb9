#pragma once
// PacedSender: writes frames to the clients of one port, each client at its
// own pace, so that a client that reads slowly, or not at all, never holds
// back the others or the task that feeds the port.
//
// Frames are kept once, in a window shared by every client (the shared frames
// themselves, never copies); each client has its own position in it. One
// task, blocked in epoll on the clients' sockets and a wake-up, writes to each
// client whatever lies between its position and the end of the window, with
// non-blocking sends, and lets go of the frames every client has passed. A
// client that takes no byte for the send timeout while it has frames waiting,
// or whose backlog would grow past its limit, is dropped.
//
// Back-pressure, with a send timeout only: while even the client that is
// furthest ahead has more than half its backlog limit waiting, push() waits
// (and with it the radar link), for at most one send timeout per such
// episode. So a radar faster than every client is paced to the fastest client,
// as a port without limits paces it to the slowest; a stalled or slow client
// never sets the pace of the others; and a port whose every client is slow
// holds the radar for no longer than the timeout, then lets their backlogs grow
// to the limit. A port with a backlog limit alone never holds the radar.
//
// The delivery of the ports configured with a send limit (relay/delivery.h);
// the others deliver through a BlockingSender and wait for their slowest
// client.

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/durationtext.h"
#include "base/net.h"
#include "frame/batchwrite.h"
#include "frame/tcpmessage.h"
#include "relay/delivery.h"

namespace orlim {

class PacedSender : public Delivery {
 public:
  using Clock = std::chrono::steady_clock;

  using Client = DeliveryClient;
  using Hooks = DeliveryHooks;
  using Counts = DeliveryCounts;

  // Starts the task. A failure to set up epoll is kept as its errno value
  // (setupError()); the owner cannot use the sender then.
  PacedSender(SendLimits limits, Hooks hooks);
  // Ends the task and closes every client still registered.
  ~PacedSender() override;
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // 0, or the errno value of the failed set-up.
  int setupError() const { return setupError_; }

  // Registers a client; it receives whole frames from the next push on. With a
  // send timeout, the socket's TCP user timeout is set to it as well, so that a
  // peer that stopped acknowledging is found by the same rule.
  void add(Client client) override;
  // The client leaves at the task's next turn, without a hook.
  void remove(const net::Connection& connection) override;
  void push(std::span<const TcpMessage* const> frames) override { pushFrames(frames); }
  // Appends frames for every registered client; waits first while the port
  // holds back (see above). Dropped when no client is registered, or once the
  // sender is ending.
  template <typename Frames>
  void pushFrames(const Frames& frames);
  // Ends the task and releases a push that waits; later pushes are dropped.
  // The destructor calls it; an owner whose own task may be waiting in push()
  // calls it before ending that task.
  void end() override;
  // Registered clients.
  std::size_t clientCount() const override;
  // Shuts every client down, those still arriving and those that arrive
  // after it included; each leaves as a hung-up one.
  void shutdownAll() override;
  const Counts& counts() const override { return counts_; }

 private:
  struct State;  // a registered client and its position in the window

  void run();
  void wake();
  // Takes the frames and clients handed in; false once the sender is ending.
  bool takeIntake(std::vector<std::unique_ptr<State>>& added, std::vector<TcpMessage>& frames,
                  std::vector<net::Connection>& removed);
  // Marks the clients the owner removed as leaving, without a hook.
  void letGo(const std::vector<net::Connection>& removed);
  void append(std::vector<TcpMessage>& frames, Clock::time_point now);
  void register_(std::unique_ptr<State> state, Clock::time_point now);
  // Writes what the client has waiting until it is all gone or no room is left.
  void writeTo(State& state, Clock::time_point now);
  // Moves the client's position on by `bytes` sent.
  void advance(State& state, std::size_t bytes);
  // The error that ended a client's connection (SO_ERROR), 0 for a hang-up.
  static int pendingError(const State& state);
  // Marks a client whose connection failed with `err` (0: hung up) as leaving.
  void leave(State& state, int err);
  // Marks a client that is too far behind, or has taken nothing for too long, as slow.
  void judge(State& state, Clock::time_point now) const;
  // The epoll wait until the nearest send deadline; -1 for none.
  int waitMillis(Clock::time_point now) const;
  // The back-pressure of push(), under intakeMutex_: waits while the client
  // furthest ahead is more than half the backlog limit behind, for at most one
  // send timeout per episode.
  void waitForTheLead(std::unique_lock<std::mutex>& lock);
  // Tells push() how far the client furthest ahead has got.
  void publishLead();
  void dropLeaving();
  void trim();

  const SendLimits limits_;
  const Hooks hooks_;
  int setupError_ = 0;
  Counts counts_;

  net::Socket epoll_;
  net::Socket wakeFd_;  // an eventfd

  // The intake from other tasks, guarded by intakeMutex_.
  mutable std::mutex intakeMutex_;
  std::vector<TcpMessage> incoming_;
  std::vector<std::unique_ptr<State>> arriving_;
  std::vector<net::Connection> removing_;  // for the task to let go of, without a hook
  std::uint64_t pushedFrames_ = 0;         // every frame ever pushed (and not dropped)
  std::uint64_t pushedBytes_ = 0;
  bool anyClient_ = false;  // a client is registered or arriving
  bool ending_ = false;
  // The back-pressure: how far the client furthest ahead has got (all that
  // was pushed when there is none), and the episode of waiting for it.
  std::uint64_t leadBytes_ = 0;
  bool holding_ = false;    // a push waits
  bool holdSpent_ = false;  // waited a whole timeout: no more until the lead catches up
  Clock::time_point holdUntil_{};
  std::condition_variable released_;

  // Changed by the task alone, under clientsMutex_; the task reads without it.
  std::vector<std::unique_ptr<State>> clients_;
  std::size_t count_ = 0;  // clients registered or arriving, under clientsMutex_
  bool shutAll_ = false;   // under clientsMutex_: shutdownAll() has run
  mutable std::mutex clientsMutex_;

  // The window, the task's alone: frames from absolute index base_ on.
  std::deque<TcpMessage> window_;
  std::uint64_t base_ = 0;
  std::uint64_t endBytes_ = 0;  // the bytes of every frame appended so far
  std::vector<struct iovec> iov_;

  std::thread task_;
};

template <typename Frames>
void PacedSender::pushFrames(const Frames& frames) {
  {
    std::unique_lock lock(intakeMutex_);
    waitForTheLead(lock);
    if (!anyClient_ || ending_)
      return;  // nobody to write to: dropped, as by a port without clients
    for (const auto& item : frames) {
      const TcpMessage& frame = frameOf(item);
      incoming_.push_back(frame);
      ++pushedFrames_;
      pushedBytes_ += frame.size();
    }
  }
  wake();
}

}  // namespace orlim
