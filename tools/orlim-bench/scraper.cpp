/*
 * Measures a metrics endpoint under steady scraping. A background thread loops over scrapeMetrics,
 * which does one HTTP exchange and returns an empty string or an error text, and the loop turns
 * that result into counts. The mutex guards the tally that the thread writes and other threads
 * copy out. One stop token reaches the connect, the read loop and the wait between scrapes, so a
 * stop can cut in at each of them.
 */
#include "scraper.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/net.h"
#include "relayconfig.h"

namespace orlim::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kInterval = 1s;
constexpr auto kReplyTimeout = 10s;
// How long the endpoint may take to listen after the relay's start.
constexpr auto kStartTimeout = 30s;

// The body's length as the head gives it; nothing when it gives none.
std::optional<std::size_t> contentLength(const std::string& head) {
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in "content-length" is not taken.
  const std::string key = "\r\ncontent-length:";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  // Lowercasing keeps each byte's position, so an offset found in `lower` also holds in `head`.
  at = head.find_first_not_of(' ', at + key.size());
  if (at == std::string::npos) return std::nullopt;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(head.data() + at, head.data() + head.size(), length);
  if (ec != std::errc{}) return std::nullopt;
  return length;
}

}  // namespace

Scraper::Scraper(int port)
    : port_(port), thread_([this](const std::stop_token& stop) { run(stop); }) {}

Scraper::~Scraper() = default;

Scraper::Tally Scraper::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

void Scraper::run(const std::stop_token& stop) {
  const auto started = Clock::now();
  auto next = started;
  bool answered = false;
  while (!stop.stop_requested()) {
    bool refused = false;
    const std::string error = scrapeMetrics(port_, stop, refused);
    // A scrape that ends after the stop request is not counted, whatever its result.
    if (stop.stop_requested()) return;
    // Latches on the first attempt that was not refused, even a failed one; later refusals count
    // as failures.
    answered = answered || !refused;
    std::unique_lock lock(mutex_);
    if (error.empty()) {
      ++tally_.scrapes;
      // Steps from the planned time, not from now: a 300 ms scrape leaves a 700 ms wait, so the
      // rate does not drift.
      next += kInterval;
    } else if (!answered && Clock::now() - started < kStartTimeout) {
      next = Clock::now() + 20ms;  // not listening yet
    } else {
      ++tally_.failed;
      if (tally_.firstError.empty()) tally_.firstError = error;
      next += kInterval;
    }
    // A scrape that took longer than the interval delays the next one.
    next = std::max(next, Clock::now());
    // The predicate is always false, so only the time or a stop ends the wait; the mutex is
    // released meanwhile.
    wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

std::string scrapeMetrics(int port, const std::stop_token& stop, bool& refused, std::string* body) {
  const auto deadline = Clock::now() + kReplyTimeout;
  net::Result<net::Socket> connected = net::connectTcp(tools::loopback(port), stop);
  refused = !connected && connected.err == ECONNREFUSED;
  if (!connected) return connected.error;
  const net::Socket& socket = connected.value;
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!net::writeAll(socket.fd(), request.data(), request.size()).ok()) {
    return "cannot send the request";
  }
  std::string reply;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || stop.stop_requested()) return "no whole reply in time";
    pollfd p{socket.fd(), POLLIN, 0};
    // Waits at most 100 ms at a time, so that a stop is noticed soon.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) != 1) continue;
    char buffer[16384];
    const net::IoResult r = net::readSome(socket.fd(), buffer, sizeof buffer);
    if (!r.ok()) return "read: " + net::errorText(r.err);
    // The request asked for the connection to be closed, so end of stream marks the end of the
    // reply.
    if (r.bytes == 0) break;
    reply.append(buffer, r.bytes);
  }
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200 ") || headEnd == std::string::npos) {
    return "reply \"" + reply.substr(0, reply.find("\r\n")) + "\"";
  }
  const std::optional<std::size_t> length = contentLength(reply.substr(0, headEnd));
  // The 4 is the blank line's "\r\n\r\n": 612 bytes with headEnd at 100 leave a body of 508.
  const std::size_t bodyBytes = reply.size() - headEnd - 4;
  if (!length || *length != bodyBytes || bodyBytes == 0) {
    return fmt::format("a body of {} bytes, where the head said {}", bodyBytes,
                       length ? std::to_string(*length) : std::string("nothing"));
  }
  if (body) *body = reply.substr(headEnd + 4);
  return {};
}

}  // namespace orlim::bench
