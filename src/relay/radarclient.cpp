// The radar link.
//
// Threads: the connect task (connect, read, processMessages) is the only reader
// of the socket and the only task that sets or clears `connection_`; the
// control writer task (readFromControlServer) is the only writer to the socket;
// the status service calls isConnected(). `connection_` is a shared handle
// under a mutex: the writer copies it under the lock and writes after letting
// go, and the connect task ends a link by shutting the socket down and
// dropping its own handle. The descriptor is closed by whichever task lets go
// last, so a write can never land on a descriptor number that was reused.
//
// Every frame read is already one shared allocation; the route hands the same
// bytes to every queue, in a fixed order, and waits on a full queue rather than
// drop anything: while it waits, nothing more is read from the radar. The
// route of the moment is taken once per batch, so a new route takes over
// between two batches.

#include "relay/radarclient.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/durationtext.h"
#include "frame/framereader.h"
#include "frame/messagetype.h"
#include "log/log.h"

namespace orlim {

namespace {

// Far beyond any sensible pause, and short enough that a deadline computed
// from it cannot overflow the clock.
constexpr std::chrono::milliseconds kLongestPause{10LL * 365 * 24 * 3600 * 1000};

}  // namespace

RadarClient::RadarClient(RadarSettings settings, const ActiveRoute& route,
                         MessageChannel& controlChannel)
    : settings_(std::move(settings)), route_(route), controlChannel_(controlChannel) {}

std::unique_ptr<RadarClient> createRadarClient(RadarSettings settings, const ActiveRoute& route,
                                               MessageChannel& controlServerChannel) {
  return std::make_unique<RadarClient>(std::move(settings), route, controlServerChannel);
}

std::chrono::milliseconds RadarClient::pauseFor(std::chrono::milliseconds connectTimeout) {
  return std::clamp(connectTimeout, std::chrono::milliseconds(0), kLongestPause);
}

net::Connection RadarClient::current() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

void RadarClient::setCurrent(net::Connection connection) {
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
}

std::string RadarClient::lastError() const {
  std::lock_guard lock(errorMutex_);
  return lastError_;
}

bool RadarClient::isConnected() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

void RadarClient::connect(std::stop_token stop) {
  TaskRun run(linkBeat_);
  stop_ = std::move(stop);
  std::thread writer([this] { readFromControlServer(); });
  // A stop wakes the read of the current link and a write to it (and ends a
  // connection attempt, in connectTcp).
  std::stop_callback wakeLink(stop_, [this] {
    if (net::Connection c = current()) c->shutdownBoth();
  });

  while (!stop_.stop_requested()) {
    const auto attemptBegan = std::chrono::steady_clock::now();
    if (const std::string line = tryingLine_.occur("Trying to connect to " + settings_.host);
        !line.empty()) {
      log::infof("{}", line);
    }
    net::Result<net::Socket> dialled = [&] {
      DesignedWait wait(linkBeat_);
      return net::connectTcp(settings_.host, stop_);
    }();
    // An attempt that the stop cut short is no failure to report.
    if (stop_.stop_requested()) break;
    counts_.link.attempts.add();
    if (!dialled) {
      logFailedAttempt(dialled.error.empty() ? net::errorText(dialled.err) : dialled.error);
    } else {
      // A new outage, when this link ends, is logged from its first line.
      tryingLine_.reset();
      failedLine_.reset();
      reasonLine_.reset();
      counts_.link.established.add();
      log::infof("Connection established");
      auto connection = std::make_shared<net::Socket>(std::move(dialled.value));
      setCurrent(connection);
      if (stop_.stop_requested()) {
        setCurrent(nullptr);  // the stop came before the handle was visible to it
      } else {
        read(connection);
      }
      // Shut the socket down rather than close it: the control writer may be in
      // a write on it, which this wakes. The descriptor closes with the last handle.
      connection->shutdownBoth();
    }
    pause(attemptBegan);
  }
  writer.join();
}

// "Connection failed", then the address and the reason: both rate-limited, so
// that an outage with no pause logs a few lines rather than thousands.
void RadarClient::logFailedAttempt(const std::string& error) {
  {
    std::lock_guard lock(errorMutex_);
    lastError_ = error;
  }
  if (const std::string line = failedLine_.occur("Connection failed"); !line.empty()) {
    log::warnf("{}", line);
  }
  // The socket layer's text names the address first: "dial tcp HOST: reason".
  std::string_view reason = error;
  if (const std::string prefix = "dial tcp " + settings_.host + ": "; reason.starts_with(prefix)) {
    reason.remove_prefix(prefix.size());
  }
  const std::string text = fmt::format("Connection to {} failed: {}", settings_.host, reason);
  if (const std::string line = reasonLine_.occur(text); !line.empty()) log::warnf("{}", line);
}

void RadarClient::read(const net::Connection& connection) {
  BufferedReader reader(connection->fd(), stop_, BufferedReader::kLargeBufferSize);
  if (settings_.idleTimeout.count() > 0) {
    // The watchdog of a link that is up but silent: shut down, the link ends
    // as a lost one does, with the same lines, pause and reconnection.
    const std::chrono::milliseconds idle = pauseFor(settings_.idleTimeout);
    reader.setIdleLimit(idle, [idle, &connection] {
      log::warnf("No data from radar for {}, reconnecting", durationText(idle));
      connection->shutdownBoth();
    });
  }
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  TcpMessage message;
  ReadError error;
  const auto readNext = [&] {
    DesignedWait wait(linkBeat_);  // the radar may be silent for as long as it likes
    return readTcpMessage(reader, message, error);
  };
  while (readNext()) {
    // The message line is logged as the frame is read, so that it follows the
    // frame's own "Read:" line rather than those of the whole batch.
    if (log::enabled(log::Level::Debug)) log::debugf("{}", messageLine(message));
    counts_.received.frames[message.type()].add();
    counts_.received.bytes[message.type()].add(message.size());
    batch.push_back(std::exchange(message, TcpMessage()));
    // Frames that have arrived together go on together. Nothing is held back
    // across a read that may wait, so the batch is empty when one fails.
    if (batch.size() < kMaxBatch && reader.nextFrameArrived()) continue;
    // One clock reading per batch serves the metrics and the dump index: the
    // frames of a batch arrived together.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    counts_.link.lastFrameNanos.set(static_cast<std::uint64_t>(now));
    for (TcpMessage& frame : batch) frame.setReceipt(now, Direction::FromRadar);
    processMessages(batch);
    batch.clear();
  }
  if (!error.stopped) {
    log::warnf("Data recv from radar error: {}", error.text());
    counts_.link.losses.add();
  }
  setCurrent(nullptr);
}

void RadarClient::processMessages(std::span<const TcpMessage> messages) {
  // A full queue holds the link back by design.
  DesignedWait wait(linkBeat_);
  route_.current().fromRadar(messages, stop_);
}

void RadarClient::readFromControlServer() {
  TaskRun run(writerBeat_);
  for (;;) {
    std::optional<TcpMessage> message = [&] {
      DesignedWait wait(writerBeat_);
      return controlChannel_.receive(stop_);
    }();
    if (!message || stop_.stop_requested()) return;
    net::Connection connection = current();
    if (!connection) continue;  // no link: the frame is dropped
    const net::IoResult r = [&] {
      DesignedWait wait(writerBeat_);  // the radar takes its control frames at its own pace
      return net::writeAll(connection->fd(), message->data(), message->size());
    }();
    if (!r.ok()) {
      // A write that the stop woke is no failure to report.
      if (!stop_.stop_requested()) {
        log::warnf("Error while writing to radar{}", net::errorText(r.err));
      }
      continue;
    }
    if (log::enabled(log::Level::Trace)) {
      log::tracef("To radar: {}", log::byteList(message->bytes()));
    }
    counts_.written.frames.add();
    counts_.written.bytes.add(r.bytes);
    log::debugf("{} bytes written to radar", r.bytes);
  }
}

void RadarClient::pause(std::chrono::steady_clock::time_point attemptBegan) {
  const auto sinceAttempt = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - attemptBegan);
  const std::chrono::milliseconds pause =
      std::max(pauseFor(settings_.connectTimeout), kAttemptSpacing - sinceAttempt);
  if (pause.count() <= 0) return;
  DesignedWait wait(linkBeat_);
  std::unique_lock lock(pauseMutex_);
  pauseDone_.wait_for(lock, stop_, pause, [] { return false; });
}

}  // namespace orlim
