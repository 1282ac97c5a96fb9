// The paced sender's task.
//
// Each turn: wait in epoll (for room on a client's socket, a hang-up, the
// wake-up of new frames or clients, or the nearest send deadline), take what
// other tasks handed in, append the new frames to the window, write to every
// client that has frames waiting and room for them, drop the clients that are
// too slow or gone, and let go of the frames behind the slowest client.
//
// Room is watched edge-triggered: a client whose send found no room waits for
// the next EPOLLOUT, which the kernel raises once room is made, and is not
// written to before; so no epoll_ctl is needed per stall, and a client that
// does not read costs nothing per frame but its backlog check.
//
// Positions are absolute frame and byte counts since the sender began, so a
// client registered between two pushes starts exactly at the frame after the
// first push it saw, wherever the window's front is.

#include "relay/pacedsender.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "log/log.h"

namespace orlim {

namespace {

// The most frames one send takes; enough to fill a socket buffer with small
// frames, well below the system's limit of buffers per call.
constexpr std::size_t kMaxFramesPerSend = 256;

}  // namespace

struct PacedSender::State {
  enum class Leaving { No, Slow, Failed, HungUp, Removed };
  enum class SlowFor { Timeout, Backlog };

  Client client;
  std::uint64_t next = 0;     // absolute index of the next frame to write
  std::size_t offset = 0;     // bytes of that frame already written
  std::uint64_t bytePos = 0;  // absolute count of the bytes written
  Clock::time_point since{};  // the last progress, or when the backlog began
  bool blocked = false;       // the last send found no room: waits for EPOLLOUT
  Leaving leaving = Leaving::No;
  std::string reason;  // why, for a slow one
  SlowFor slowFor = SlowFor::Timeout;
};

PacedSender::PacedSender(SendLimits limits, Hooks hooks)
    : limits_(limits), hooks_(std::move(hooks)) {
  epoll_ = net::Socket(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) {
    setupError_ = errno;
    return;
  }
  wakeFd_ = net::Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) {
    setupError_ = errno;
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // clients carry their state's address
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wakeFd_.fd(), &event) != 0) {
    setupError_ = errno;
    return;
  }
  task_ = std::thread([this] { run(); });
}

PacedSender::~PacedSender() { end(); }

void PacedSender::end() {
  {
    std::lock_guard lock(intakeMutex_);
    ending_ = true;
  }
  released_.notify_all();
  if (!task_.joinable()) return;
  wake();
  task_.join();
}

void PacedSender::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.fd(), &one, sizeof one);
}

void PacedSender::add(Client client) {
  if (limits_.timeout.count() > 0) {
    if (const int err = net::setUserTimeout(client.connection->fd(), limits_.timeout)) {
      log::warnf("Client {} has no TCP user timeout: {}", client.address, net::errorText(err));
    }
  }
  auto state = std::make_unique<State>();
  state->client = std::move(client);
  {
    std::lock_guard lock(intakeMutex_);
    state->next = pushedFrames_;
    state->bytePos = pushedBytes_;
    arriving_.push_back(std::move(state));
    anyClient_ = true;
    leadBytes_ = pushedBytes_;  // it has everything that was pushed before it
  }
  {
    std::lock_guard lock(clientsMutex_);
    ++count_;
  }
  wake();
}

std::size_t PacedSender::clientCount() const {
  std::lock_guard lock(clientsMutex_);
  return count_;
}

void PacedSender::remove(const net::Connection& connection) {
  {
    std::lock_guard lock(intakeMutex_);
    removing_.push_back(connection);
  }
  wake();
}

void PacedSender::shutdownAll() {
  {
    std::lock_guard lock(intakeMutex_);
    for (const auto& state : arriving_) state->client.connection->shutdownBoth();
  }
  std::lock_guard lock(clientsMutex_);
  shutAll_ = true;
  for (const auto& state : clients_) state->client.connection->shutdownBoth();
}

void PacedSender::run() {
  epoll_event events[64];
  std::vector<std::unique_ptr<State>> added;
  std::vector<TcpMessage> frames;
  std::vector<net::Connection> removed;
  for (;;) {
    const int n = ::epoll_wait(epoll_.fd(), events, 64, waitMillis(Clock::now()));
    if (n < 0 && errno != EINTR) {
      log::warnf("Paced clients are no longer served: {}", net::errorText(errno));
      return;
    }
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto* state = static_cast<State*>(events[i].data.ptr);
      if (state == nullptr) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_.fd(), &count, sizeof count);
        continue;
      }
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        if (state->leaving == State::Leaving::No) leave(*state, pendingError(*state));
      } else if (events[i].events & EPOLLOUT) {
        state->blocked = false;
      }
    }
    if (!takeIntake(added, frames, removed)) return;
    append(frames, now);
    for (auto& state : added) register_(std::move(state), now);
    added.clear();
    letGo(removed);
    for (const auto& state : clients_) {
      if (state->leaving == State::Leaving::No && !state->blocked) writeTo(*state, now);
    }
    for (const auto& state : clients_) {
      if (state->leaving == State::Leaving::No) judge(*state, now);
    }
    dropLeaving();
    trim();
    publishLead();
  }
}

bool PacedSender::takeIntake(std::vector<std::unique_ptr<State>>& added,
                             std::vector<TcpMessage>& frames,
                             std::vector<net::Connection>& removed) {
  frames.clear();
  removed.clear();
  std::lock_guard lock(intakeMutex_);
  if (ending_) return false;
  frames.swap(incoming_);
  added.swap(arriving_);
  removed.swap(removing_);
  return true;
}

void PacedSender::letGo(const std::vector<net::Connection>& removed) {
  for (const net::Connection& connection : removed) {
    for (const auto& state : clients_) {
      if (state->client.connection == connection && state->leaving == State::Leaving::No) {
        state->leaving = State::Leaving::Removed;
      }
    }
  }
}

void PacedSender::append(std::vector<TcpMessage>& frames, Clock::time_point now) {
  if (frames.empty()) return;
  const std::uint64_t before = endBytes_;
  for (TcpMessage& frame : frames) {
    endBytes_ += frame.size();
    window_.push_back(std::move(frame));
  }
  frames.clear();
  for (const auto& state : clients_) {
    if (state->leaving != State::Leaving::No) continue;
    // A client that had taken everything starts its clock with these frames.
    if (state->bytePos == before) state->since = now;
  }
}

void PacedSender::register_(std::unique_ptr<State> state, Clock::time_point now) {
  state->since = now;
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLET;  // errors and hang-ups are always reported
  event.data.ptr = state.get();
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, state->client.connection->fd(), &event) != 0) {
    // Without it the client would never be woken for room: it is let go at once.
    log::warnf("Client {} cannot be served: {}", state->client.address, net::errorText(errno));
    state->leaving = State::Leaving::Failed;
  }
  std::lock_guard lock(clientsMutex_);
  // Taken from the intake before shutdownAll() looked there, and registered
  // after it walked the clients: it would be missed by both.
  if (shutAll_) state->client.connection->shutdownBoth();
  clients_.push_back(std::move(state));
}

void PacedSender::writeTo(State& state, Clock::time_point now) {
  const int fd = state.client.connection->fd();
  while (state.bytePos < endBytes_) {
    const std::size_t first = static_cast<std::size_t>(state.next - base_);
    const std::size_t count = std::min(window_.size() - first, kMaxFramesPerSend);
    iov_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const TcpMessage& frame = window_[first + i];
      iov_[i].iov_base = const_cast<std::uint8_t*>(frame.data());
      iov_[i].iov_len = frame.size();
    }
    iov_[0].iov_base = static_cast<std::uint8_t*>(iov_[0].iov_base) + state.offset;
    iov_[0].iov_len -= state.offset;
    msghdr msg{};
    msg.msg_iov = iov_.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        state.blocked = true;
      } else {
        leave(state, errno);
      }
      return;
    }
    advance(state, static_cast<std::size_t>(n));
    counts_.bytes.add(static_cast<std::uint64_t>(n));
    state.since = now;
  }
}

void PacedSender::advance(State& state, std::size_t bytes) {
  state.bytePos += bytes;
  const bool report = hooks_.written && hooks_.wantWritten && hooks_.wantWritten();
  std::size_t left = bytes + state.offset;
  const std::uint64_t first = state.next;
  while (state.next < base_ + window_.size()) {
    const TcpMessage& frame = window_[static_cast<std::size_t>(state.next - base_)];
    if (left < frame.size()) break;
    left -= frame.size();
    if (report) hooks_.written(state.client, frame);
    ++state.next;
  }
  state.offset = left;
  if (state.next != first) counts_.frames.add(state.next - first);
}

int PacedSender::pendingError(const State& state) {
  int err = 0;
  socklen_t size = sizeof err;
  ::getsockopt(state.client.connection->fd(), SOL_SOCKET, SO_ERROR, &err, &size);
  return err;
}

void PacedSender::leave(State& state, int err) {
  // The user timeout is the send timeout: a peer that stopped acknowledging
  // fails the connection with ETIMEDOUT, and is dropped for its pace.
  if (err == ETIMEDOUT && limits_.timeout.count() > 0) {
    state.leaving = State::Leaving::Slow;
    state.slowFor = State::SlowFor::Timeout;
    state.reason = "no progress for " + durationText(limits_.timeout);
    return;
  }
  state.leaving = err == 0 ? State::Leaving::HungUp : State::Leaving::Failed;
}

void PacedSender::judge(State& state, Clock::time_point now) const {
  // Judged once it has taken what its socket had room for, so that a frame
  // larger than the limit does not cost a client that reads at once its place.
  if (limits_.maxBacklog > 0 && endBytes_ - state.bytePos > limits_.maxBacklog) {
    state.leaving = State::Leaving::Slow;
    state.slowFor = State::SlowFor::Backlog;
    state.reason = "backlog over " + std::to_string(limits_.maxBacklog) + " bytes";
  } else if (limits_.timeout.count() > 0 && state.bytePos < endBytes_ &&
             now - state.since >= limits_.timeout) {
    state.leaving = State::Leaving::Slow;
    state.slowFor = State::SlowFor::Timeout;
    state.reason = "no progress for " + durationText(limits_.timeout);
  }
}

int PacedSender::waitMillis(Clock::time_point now) const {
  if (limits_.timeout.count() <= 0) return -1;
  std::optional<Clock::time_point> nearest;
  for (const auto& state : clients_) {
    if (state->bytePos == endBytes_) continue;  // nothing waiting: no deadline
    const Clock::time_point deadline = state->since + limits_.timeout;
    if (!nearest || deadline < *nearest) nearest = deadline;
  }
  if (!nearest) return -1;
  if (*nearest <= now) return 0;
  // Rounded up, so that the wait does not end just before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - now).count();
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

void PacedSender::dropLeaving() {
  for (std::size_t i = clients_.size(); i-- > 0;) {
    if (clients_[i]->leaving == State::Leaving::No) continue;
    std::unique_ptr<State> state;
    {
      std::lock_guard lock(clientsMutex_);
      state = std::move(clients_[i]);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      --count_;
    }
    // The owner may hold the connection longer than this sender: take it out
    // of the set now, not when the descriptor is closed.
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, state->client.connection->fd(), nullptr);
    switch (state->leaving) {
      case State::Leaving::Slow:
        (state->slowFor == State::SlowFor::Backlog ? counts_.slowBacklog : counts_.slowTimeout)
            .add();
        if (hooks_.slow) hooks_.slow(state->client, state->reason);
        state->client.connection->shutdownBoth();
        break;
      case State::Leaving::Failed:
        counts_.failed.add();
        if (hooks_.failed) hooks_.failed(state->client);
        break;
      case State::Leaving::HungUp:
        counts_.hungUp.add();
        if (hooks_.hungUp) hooks_.hungUp(state->client);
        break;
      case State::Leaving::Removed:
      case State::Leaving::No:
        break;
    }
  }
  std::lock_guard lock(intakeMutex_);
  anyClient_ = !clients_.empty() || !arriving_.empty();
}

void PacedSender::waitForTheLead(std::unique_lock<std::mutex>& lock) {
  if (limits_.timeout.count() <= 0) return;
  const std::uint64_t highWater = limits_.maxBacklog / 2;
  auto behind = [&] { return !ending_ && anyClient_ && pushedBytes_ - leadBytes_ > highWater; };
  if (!behind()) {
    holdSpent_ = false;
    return;
  }
  if (holdSpent_) return;
  if (!holding_) {
    holding_ = true;
    holdUntil_ = Clock::now() + limits_.timeout;
  }
  // Every push that waits shares the episode; whoever sees it end says so.
  if (released_.wait_until(lock, holdUntil_, [&] { return !behind(); })) {
    holdSpent_ = false;
  } else {
    holdSpent_ = true;
  }
  holding_ = false;
}

void PacedSender::publishLead() {
  if (limits_.timeout.count() <= 0) return;
  std::optional<std::uint64_t> lead;
  for (const auto& state : clients_) {
    if (!lead || state->bytePos > *lead) lead = state->bytePos;
  }
  bool waiting = false;
  {
    std::lock_guard lock(intakeMutex_);
    leadBytes_ = lead ? *lead : pushedBytes_;
    waiting = holding_;
  }
  if (waiting) released_.notify_all();
}

void PacedSender::trim() {
  std::uint64_t keepFrom = base_ + window_.size();
  for (const auto& state : clients_) keepFrom = std::min(keepFrom, state->next);
  while (base_ < keepFrom) {
    window_.pop_front();
    ++base_;
  }
}

}  // namespace orlim
