/*
 * Runs the relay as a child process and questions it from outside. start picks the ports and
 * writes the configuration once, then hands over to restart, which launches the program on that
 * same file; a later run thus keeps its ports and dump folder. info asks the status service over a
 * fresh HTTP connection, and stopFault turns the way the process ended into a text for the check's
 * row.
 */
#include "relay.h"

#include <sys/socket.h>

#include <fstream>

#include <fmt/format.h>

#include "base/net.h"
#include "receiver.h"
#include "relayconfig.h"
#include "testkit/ports.h"

namespace orlim::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The integer after `"key":` in a JSON line.
std::optional<int> intField(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the key, its two quotes and the colon: 5 + 3 = 8 characters for "bcast":, after which
  // atoi reads up to the first non-digit.
  return std::atoi(json.c_str() + at + key.size() + 3);
}

}  // namespace

Relay::Relay(fs::path program, fs::path dir, RelaySetup setup)
    : program_(std::move(program)), dir_(std::move(dir)), setup_(setup) {}

std::unique_ptr<Relay> Relay::start(const fs::path& program, const fs::path& dir,
                                    const RelaySetup& setup, std::string& error) {
  std::unique_ptr<Relay> relay(new Relay(program, dir, setup));
  relay->bcastPort_ = kit::freePort();
  relay->controlPort_ = kit::freePort();
  relay->httpPort_ = kit::freePort();
  // `dir` must exist already. The temporary stream is closed at the end of this statement, so the
  // file is complete before the relay reads it.
  std::ofstream(dir / "relay.yaml") << tools::relayConfiguration(
      {setup.radarPort, relay->bcastPort_, relay->controlPort_, relay->httpPort_, relay->dumps(),
       setup.connectTimeoutMs, setup.rotateMs});
  if (!relay->restart(error)) return nullptr;
  return relay;
}

bool Relay::restart(std::string& error) {
  // Counted first, so the logs are relay-1.log, relay-2.log and so on, and a killed run's log
  // survives the restart.
  ++runs_;
  child_ = tools::startChild(program_, {"-config", (dir_ / "relay.yaml").string()},
                             dir_ / fmt::format("relay-{}.log", runs_), error, setup_.openFiles);
  return child_ != nullptr;
}

std::optional<Info> Relay::info(std::chrono::milliseconds timeout) const {
  std::string error;
  net::Socket s = connectWithin(httpPort_, timeout, error);
  if (!s) return std::nullopt;
  // 1500 ms becomes 1 s and 500000 µs. The limit holds for each read by itself.
  const timeval wait{static_cast<time_t>(timeout.count() / 1000),
                     static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // "Connection: close" makes the end of the stream the end of the reply, so no length has to be
  // parsed.
  const std::string request = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!net::writeAll(s.fd(), request.data(), request.size()).ok()) return std::nullopt;
  std::string reply;
  char buffer[4096];
  for (;;) {
    const net::IoResult r = net::readSome(s.fd(), buffer, sizeof buffer);
    if (!r.ok()) return std::nullopt;
    if (r.bytes == 0) break;
    reply.append(buffer, r.bytes);
  }
  const auto bcast = intField(reply, "bcast");
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || !bcast) return std::nullopt;
  return Info{*bcast, reply.find("\"radar\":true") != std::string::npos};
}

std::optional<int> Relay::stop() {
  if (!child_) return std::nullopt;
  return child_->stop(15s);
}

std::string Relay::stopFault(bool mustBeRunning) {
  if (mustBeRunning && !running()) return describeEnd("ended");
  if (const auto status = stop(); status && *status == 0) return {};
  return describeEnd("did not stop cleanly on SIGTERM");
}

std::string Relay::describeEnd(const std::string& what) const {
  std::string tail = child_ ? child_->outputTail(3) : "";
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  // Joins the log lines, as a fault is printed on one line: "x\ny\n" becomes "x|y".
  for (char& c : tail) {
    if (c == '\n') c = '|';
  }
  return "the relay " + what + (tail.empty() ? "" : " (its log ends: " + tail + ")");
}

}  // namespace orlim::soak
