#pragma once
// Helpers for end-to-end tests: run the real orlim-proxy binary with a
// temporary configuration, watch its standard error, send it signals, and talk
// to it over loopback TCP (a fake radar, real clients).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/net.h"
#include "frame/tcpmessage.h"
#include "testkit/ports.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace orlim::test {

using namespace std::chrono_literals;

// Generous: a loaded machine or a sanitizer build is slow, and a test that
// passes waits only as long as it must.
constexpr std::chrono::milliseconds kWait = 30s;

std::filesystem::path buildDir();
std::filesystem::path proxyPath();
std::filesystem::path toolPath(const std::string& name);

using kit::readFile;
using kit::TempDir;

// Ends a connection with a reset instead of an orderly close.
void resetConnection(net::Socket& socket);

using kit::freePort;
using kit::loopback;
using kit::portOf;

// In a child between fork and exec: no signal blocked, and the termination
// signals and SIGPIPE at their defaults, whatever the test runner set.
void resetSignalsInChild();

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Takes the next item of a queue, waiting at most `timeout`; nothing when none comes.
template <typename T>
std::optional<T> take(Channel<T>& channel, std::chrono::milliseconds timeout = kWait) {
  std::optional<T> item;
  eventually([&] { return (item = channel.tryReceive()).has_value(); }, timeout);
  return item;
}

using kit::Output;

// The real binary, started with its standard error (and standard output)
// captured: the kit's process, with the waits of a test.
class Process : public kit::Process {
 public:
  // Starts `program` with `args`; standard error (and standard output) go to a
  // file in a folder of its own, directly or through a pseudo-terminal or a
  // pipe. `workDir` empty keeps the current folder.
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& workDir = {}, Output output = Output::File)
      : kit::Process({.program = program, .args = args, .workDir = workDir, .output = output}) {}

  // Waits until the output holds `text` (count times); false on timeout, or
  // once the program has ended without it.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = kWait,
                     int count = 1) const {
    return kit::Process::waitForOutput(text, timeout, count);
  }
  // Waits for the exit; the exit status, or 128 + signal, or nothing on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kWait) {
    return kit::Process::waitExit(timeout);
  }
  // Sends `sig` once the process catches it, that is once its set-up is done:
  // the orderly shutdown, never the signal's default effect.
  void signalWhenCaught(int sig) const;
  // Ends a server the test started: SIGTERM, and SIGKILL if it has not gone
  // within the usual wait.
  void terminate();
};

// Starts orlim-proxy with a configuration file holding `yaml`, written into `dir`.
std::unique_ptr<Process> startProxy(const TempDir& dir, const std::string& yaml);
// The same, with standard error where `output` says.
std::unique_ptr<Process> startProxy(const TempDir& dir, const std::string& yaml, Output output);
// The same, with standard error on a pseudo-terminal.
std::unique_ptr<Process> startProxyOnTerminal(const TempDir& dir, const std::string& yaml);

// A listening socket on 127.0.0.1 with a port of its own: the fake radar.
class Listener {
 public:
  Listener();
  int port() const { return port_; }
  std::string address() const { return loopback(port_); }
  // Waits for a connection; an invalid socket on timeout.
  net::Socket accept(std::chrono::milliseconds timeout = kWait) const;

 private:
  net::Socket socket_;
  int port_ = 0;
};

// Waits for a connection on a listening socket; an invalid socket on timeout.
net::Socket acceptWithin(const net::Socket& listener, std::chrono::milliseconds timeout = kWait);

// Connects to 127.0.0.1:port, retrying until the port listens or the time is up.
net::Socket connectWithRetry(int port, std::chrono::milliseconds timeout = kWait);
// One connection attempt; an invalid socket when it is refused.
net::Socket connectOnce(int port);

// Writes all bytes; false on failure.
bool sendAll(const net::Socket& socket, const std::vector<std::uint8_t>& bytes);
bool sendFrame(const net::Socket& socket, const TcpMessage& message);
// Reads exactly `size` bytes within the time limit; nothing on timeout or end of stream.
std::optional<std::vector<std::uint8_t>> readExactly(const net::Socket& socket, std::size_t size,
                                                     std::chrono::milliseconds timeout = kWait);
// Reads one whole frame within the time limit.
std::optional<TcpMessage> readFrame(const net::Socket& socket,
                                    std::chrono::milliseconds timeout = kWait);
// True when nothing arrives on the socket for `quiet` (and it is not closed).
bool staysQuiet(const net::Socket& socket, std::chrono::milliseconds quiet);
// True when the peer closes (or resets) the connection within the time limit.
bool closedByPeer(const net::Socket& socket, std::chrono::milliseconds timeout = kWait);

}  // namespace orlim::test
