// orlim-sim: a radar simulator. It sends framed radar messages to the relay (or
// to any program that reads them) at a given rate, prints what comes back, and
// can replay dump files. See usage() in options.cpp.
//
// The main thread accepts or connects and sends; in the link modes a reader
// thread prints the frames that come back. Every wait is a ppoll that also
// watches an eventfd, written by the SIGINT/SIGTERM handler and by the reader
// when the link ends, so that Ctrl-C or a lost link is noticed at once.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/net.h"
#include "config/configuration.h"
#include "frame/framereader.h"
#include "frame/messagetype.h"
#include "frame/tcpmessage.h"
#include "frames.h"
#include "log/log.h"
#include "options.h"
#include "relay/acceptretry.h"
#include "stamp.h"

namespace orlim::sim {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopped{false};
int wakeFd = -1;

void wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void onSignal(int) {
  stopped = true;
  wake();
}

// One line of output, in one write so that the two threads' lines never mix.
void say(const std::string& text) {
  const std::string line = "orlim-sim: " + text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fatal(const std::string& text) { failProcess("orlim-sim: " + text); }

enum class Wake { Ready, Timeout, Woken };

// Waits until `fd` (when given) is ready for `events`, the deadline passes, or
// the wake descriptor is written. The caller then looks at the flags.
Wake waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
  timespec timeout{};
  timespec* limit = nullptr;
  if (deadline) {
    const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    limit = &timeout;
  }
  const int n = ::ppoll(fds, fd >= 0 ? 2 : 1, limit, nullptr);
  if (n < 0) return Wake::Woken;  // EINTR: a signal
  if (fds[0].revents) {
    std::uint64_t value;
    (void)!::read(wakeFd, &value, sizeof value);
    return Wake::Woken;
  }
  if (n > 0) return Wake::Ready;
  return Wake::Timeout;
}

// Writes whole frames (one send call while the socket takes them all),
// waiting while it is full. False on a failure (`err` set) or a stop (`err` 0).
bool sendWhole(int fd, std::span<const std::uint8_t> frame, int& err) {
  std::size_t done = 0;
  err = 0;
  while (done < frame.size()) {
    const ssize_t n =
        ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      waitFor(fd, POLLOUT, std::nullopt);
      if (stopped) return false;
    } else {
      err = errno;
      return false;
    }
  }
  return true;
}

struct Stats {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> received{0};
  const Clock::time_point start = Clock::now();
};

// "1 frame", "2 frames".
std::string counted(std::uint64_t n, std::string_view unit) {
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

std::string perSecond(double amount, double seconds) {
  return fmt::format("{:.1f}", seconds > 0 ? amount / seconds : 0.0);
}

enum class End { Done, Stopped, Lost };

// Paces the frames, gathers those that are due into batches of up to --batch,
// stamps them, prints the periodic summary, and keeps a batch that a lost link
// did not take for the next link.
class Sender {
 public:
  Sender(const Options& options, FrameSource& source, Stats& stats)
      : options_(options), source_(source), stats_(stats) {
    if (options.summarySeconds > 0) {
      summaryEvery_ = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(options.summarySeconds));
    }
  }

  // Sends until the count or the source is exhausted, a stop, or `deliver`
  // (which writes a batch of whole frames to every receiver) fails or `lost`
  // is set.
  End run(const std::function<bool(std::span<const std::uint8_t>)>& deliver,
          const std::atomic<bool>& lost) {
    const auto start = Clock::now();
    std::uint64_t n = 0;  // frames sent on this link: the rate counts from its start
    restartSummary(start);
    for (;;) {
      if (stopped) return End::Stopped;
      if (lost) return End::Lost;
      if (starts_.empty()) {
        if (options_.count > 0 && stats_.sent >= options_.count) return End::Done;
        if (!pending_ && !takeNext()) return End::Done;
        if (!waitDue(start, n, lost)) continue;
        gather(start, n);
      }
      if (options_.stamp) stampBatch(monotonicNanos());
      if (!deliver(batch_)) return stopped ? End::Stopped : End::Lost;
      // The recorded pace counts from the moment the first frame has left,
      // so that a delay in sending it does not make the next ones early.
      if (options_.pace == Pace::Recorded && !origin_ && firstTime_) {
        origin_ = Origin{monotonicNanos(), *firstTime_};
      }
      n += starts_.size();
      stats_.sent += starts_.size();
      stats_.bytes += batch_.size();
      starts_.clear();
      batch_.clear();
      summary();
    }
  }

 private:
  // Reads the next frame from the source into the pending one; false at its end.
  bool takeNext() {
    if (!source_.next(frame_)) return false;
    pending_ = true;
    pendingTime_ = source_.time();
    return true;
  }

  // Waits until the pending frame, the `n`th of the link, is due; false after
  // a stop or a lost link.
  bool waitDue(Clock::time_point start, std::uint64_t n, const std::atomic<bool>& lost) {
    if (options_.pace == Pace::Recorded) return waitRecorded(lost);
    if (options_.rate <= 0) return true;
    const Clock::time_point due = dueAt(start, n);
    while (Clock::now() < due && !stopped && !lost) {
      waitFor(-1, 0, summaryEvery_.count() > 0 ? std::min(due, nextSummary_) : due);
      summary();
    }
    return !stopped && !lost;
  }

  Clock::time_point dueAt(Clock::time_point start, std::uint64_t n) const {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(n / options_.rate));
  }

  // Whether the pending frame, the `n`th of the link, may go out now, without
  // a wait. Before the first timed frame has left, no other timed one may.
  bool dueNow(Clock::time_point start, std::uint64_t n) const {
    if (options_.pace == Pace::Recorded) {
      if (!pendingTime_) return true;
      return origin_ && static_cast<std::int64_t>(monotonicNanos()) >= recordedDue(*pendingTime_);
    }
    return options_.rate <= 0 || Clock::now() >= dueAt(start, n);
  }

  // The pending frame (due now) and after it, up to --batch and --count, the
  // next frames that are due as well, back to back.
  void gather(Clock::time_point start, std::uint64_t n) {
    firstTime_ = pendingTime_;
    for (;;) {
      starts_.push_back(batch_.size());
      batch_.insert(batch_.end(), frame_.begin(), frame_.end());
      pending_ = false;
      const std::uint64_t next = n + starts_.size();
      if (starts_.size() >= options_.batch) return;
      if (options_.count > 0 && stats_.sent + starts_.size() >= options_.count) return;
      if (!takeNext() || !dueNow(start, next)) return;
    }
  }

  void stampBatch(std::uint64_t nanos) {
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : batch_.size();
      writeStamp(std::span(batch_).subspan(starts_[i], end - starts_[i]), nanos);
    }
  }

  // The monotonic time at which a frame recorded at `recorded` is due.
  std::int64_t recordedDue(std::int64_t recorded) const {
    const auto offset = static_cast<std::int64_t>(
        std::llround(static_cast<double>(recorded - origin_->recorded) / options_.speed));
    return static_cast<std::int64_t>(origin_->monotonic) + offset;
  }

  // Waits until the pending frame's recorded time, counted from the first frame
  // sent and divided by --speed; the first goes at once. Each deadline is absolute on the monotonic
  // clock, so a late wake-up delays one frame and never those after it. False
  // after a stop or a lost link.
  bool waitRecorded(const std::atomic<bool>& lost) {
    if (!pendingTime_ || !origin_) return true;
    const std::int64_t due = recordedDue(*pendingTime_);
    while (!stopped && !lost) {
      const auto now = static_cast<std::int64_t>(monotonicNanos());
      if (now >= due) return true;
      // A long pause is cut into steps, to notice a stop or a lost link.
      sleepUntil(std::min(due, now + kPauseStep));
      summary();
    }
    return false;
  }

  static void sleepUntil(std::int64_t monotonic) {
    const timespec at{static_cast<time_t>(monotonic / 1'000'000'000),
                      static_cast<long>(monotonic % 1'000'000'000)};
    // EINTR (a signal) ends the sleep early; the caller looks at the clock again.
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }

  static constexpr std::int64_t kPauseStep = 100'000'000;

  struct Origin {
    std::uint64_t monotonic;  // when the first timed frame had gone out
    std::int64_t recorded;    // and when it was received
  };

  // Each link's summaries count from its start, not from the wait before it.
  void restartSummary(Clock::time_point now) {
    lastTime_ = now;
    lastSent_ = stats_.sent;
    lastBytes_ = stats_.bytes;
    nextSummary_ = now + summaryEvery_;
  }

  void summary() {
    if (summaryEvery_.count() == 0) return;
    const auto now = Clock::now();
    if (now < nextSummary_) return;
    const double seconds = std::chrono::duration<double>(now - lastTime_).count();
    const std::uint64_t sent = stats_.sent, bytes = stats_.bytes;
    say(fmt::format(
        "sent {} in the last {:.1f} s ({} frames/s, {} KB/s); {} in all, {} received",
        counted(sent - lastSent_, "frame"), seconds, perSecond(sent - lastSent_, seconds),
        perSecond((bytes - lastBytes_) / 1000.0, seconds), sent, stats_.received.load()));
    lastTime_ = now;
    lastSent_ = sent;
    lastBytes_ = bytes;
    while (nextSummary_ <= now) nextSummary_ += summaryEvery_;
  }

  const Options& options_;
  FrameSource& source_;
  Stats& stats_;
  std::vector<std::uint8_t> frame_;  // the pending frame, read but not yet in a batch
  bool pending_ = false;
  std::optional<std::int64_t> pendingTime_;
  // The batch being sent, kept for the next link when a link is lost: its
  // frames back to back, where each starts, and the first one's recorded time.
  std::vector<std::uint8_t> batch_;
  std::vector<std::size_t> starts_;
  std::optional<std::int64_t> firstTime_;
  std::optional<Origin> origin_;
  Clock::duration summaryEvery_{0};
  Clock::time_point nextSummary_{};
  Clock::time_point lastTime_ = Clock::now();
  std::uint64_t lastSent_ = 0;
  std::uint64_t lastBytes_ = 0;
};

net::Socket listenOn(const std::string& address) {
  net::Result<net::Socket> listener = net::listenTcp(address);
  if (!listener) fatal(listener.error);
  return std::move(listener.value);
}

// An accepted connection; invalid when a stop came first.
net::Socket acceptOne(const net::Socket& listener) {
  while (!stopped) {
    if (waitFor(listener.fd(), POLLIN, std::nullopt) != Wake::Ready) continue;
    net::Result<net::Accepted> accepted = net::acceptTcp(listener);
    if (accepted) return std::move(accepted.value.socket);
    if (acceptRetryFor(accepted.err) == AcceptRetry::Never) {
      fatal("accept: " + net::errorText(accepted.err));
    }
  }
  return {};
}

// A connection to `address`, tried every second; invalid when a stop came first.
net::Socket connectOne(const std::string& address) {
  bool told = false;
  while (!stopped) {
    net::Result<net::Socket> s = net::connectTcp(address);
    if (s) return std::move(s.value);
    if (!told) say(s.error + "; trying again every second");
    told = true;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (!stopped && Clock::now() < until) waitFor(-1, 0, until);
  }
  return {};
}

// Prints every frame that comes back until the link ends.
void readBack(const net::Socket& socket, const Options& options, Stats& stats,
              std::atomic<bool>& lost, std::string& reason) {
  BufferedReader reader(socket.fd());
  TcpMessage message;
  ReadError error;
  while (readTcpMessage(reader, message, error)) {
    ++stats.received;
    std::string line = "received " + messageLine(message);
    if (options.printBytes) line += " " + log::byteList(message.bytes());
    say(line);
  }
  reason = error.text();
  lost = true;
  wake();
}

// --listen and --connect: one link at a time, again after a lost one.
void runLink(const Options& options, const std::string& address, Sender& sender, Stats& stats) {
  net::Socket listener;
  if (options.mode == Mode::Listen) {
    listener = listenOn(address);
    say("listening on " + address + " for the relay");
  }
  for (;;) {
    net::Socket socket = options.mode == Mode::Listen ? acceptOne(listener) : connectOne(address);
    if (!socket) return;
    say(options.mode == Mode::Listen ? "relay connected from " + net::remoteAddress(socket.fd())
                                     : "connected to " + address);
    std::atomic<bool> lost{false};
    std::string readError;
    std::string writeError;
    std::thread reader([&] { readBack(socket, options, stats, lost, readError); });
    const End end = sender.run(
        [&](std::span<const std::uint8_t> frame) {
          int err = 0;
          if (sendWhole(socket.fd(), frame, err)) return true;
          if (err != 0) writeError = net::errorText(err);
          return false;
        },
        lost);
    // Shut down rather than close at once: the reader still uses the socket.
    socket.shutdownBoth();
    reader.join();
    if (end != End::Lost) return;
    say("link lost (" + (writeError.empty() ? readError : writeError) + "); " +
        (options.mode == Mode::Listen ? "waiting for the relay again" : "connecting again"));
  }
}

// --fanout-listen: every frame to every client, without the relay.
void runFanout(const Options& options, Sender& sender) {
  net::Socket listener = listenOn(options.address);
  say(fmt::format("waiting for {} client(s) on {}", options.clients, options.address));
  std::vector<net::Socket> clients;
  while (clients.size() < options.clients) {
    net::Socket s = acceptOne(listener);
    if (!s) return;
    say(fmt::format("client {} of {} connected from {}", clients.size() + 1, options.clients,
                    net::remoteAddress(s.fd())));
    clients.push_back(std::move(s));
  }
  const std::atomic<bool> never{false};
  const End end = sender.run(
      [&](std::span<const std::uint8_t> frame) {
        for (auto it = clients.begin(); it != clients.end();) {
          int err = 0;
          if (sendWhole(it->fd(), frame, err)) {
            ++it;
          } else if (stopped) {
            return false;
          } else {
            say("client " + net::remoteAddress(it->fd()) + " gone (" + net::errorText(err) + ")");
            it = clients.erase(it);
          }
        }
        return !clients.empty();
      },
      never);
  if (end == End::Lost) say("every client has gone");
  for (net::Socket& c : clients) c.shutdownBoth();
}

std::string radarAddressOf(const std::string& configFile) {
  std::ifstream in(configFile, std::ios::binary);
  if (!in) fatal(configFile + ": " + net::errorText(errno));
  std::stringstream text;
  text << in.rdbuf();
  Configuration config;
  std::string error;
  if (!decodeConfiguration(text.str(), config, error)) fatal(configFile + ": " + error);
  return config.connection.radarHost;
}

int run(const Options& options) {
  const std::string address =
      options.configFile.empty() ? options.address : radarAddressOf(options.configFile);
  // The frame reader warns through the relay's logger; here the link's end is
  // reported by the simulator's own lines.
  log::setThreshold(log::Level::Error);

  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) fatal("eventfd: " + net::errorText(errno));
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // An ignored SIGINT stays ignored, as a shell leaves it for a background job:
  // `make run` stops the relay with Ctrl-C first and then this with SIGTERM.
  struct sigaction previous {};
  sigaction(SIGINT, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::unique_ptr<FrameSource> source;
  if (options.replayFiles.empty()) {
    source = std::make_unique<Generator>(options);
  } else {
    auto replay = std::make_unique<Replay>(options.replayFiles, options.direction);
    std::string error;
    if (!replay->check(error)) fatal(error);
    if (options.pace == Pace::Recorded && !replay->timed()) {
      fatal(
          "--pace recorded needs an index (rec-*.idx beside a dump file): no replay file has one");
    }
    source = std::move(replay);
  }

  Stats stats;
  Sender sender(options, *source, stats);
  if (options.mode == Mode::Fanout) {
    runFanout(options, sender);
  } else {
    runLink(options, address, sender, stats);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - stats.start).count();
  say(fmt::format("{}sent {} ({}) in {:.1f} s; received {}", stopped ? "stopped: " : "",
                  counted(stats.sent, "frame"), counted(stats.bytes, "byte"), seconds,
                  stats.received.load()));
  return 0;
}

}  // namespace
}  // namespace orlim::sim

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const orlim::sim::Options options = orlim::sim::parseOptions(args);
  orlim::exitProcess(orlim::sim::run(options));
}
