/*
 * Runs the proxy from a configuration written into a temporary folder and plays its peers over
 * loopback sockets. The readers poll before each read and measure what is left of a deadline, so a
 * silent peer cannot hold a test up for good. They share no buffer: bytes that one helper takes
 * off a socket are gone for the next. Failure comes back as an invalid socket, false or nothing,
 * except that Listener's constructor throws and signalWhenCaught records a test failure.
 */
#include "e2e.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orlim::test {

std::filesystem::path buildDir() { return ORLIM_BUILD_DIR; }
std::filesystem::path proxyPath() { return buildDir() / "orlim-proxy"; }
std::filesystem::path toolPath(const std::string& name) { return buildDir() / name; }

void resetConnection(net::Socket& socket) {
  // Lingering switched on with a time of zero makes the close drop unsent data and send a reset,
  // so the option must be set before the close.
  linger hard{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  socket.close();
}

void Process::terminate() {
  signal(SIGTERM);
  // Only an empty optional means a timeout here: an exit status of 0 is still a value, so a
  // process that has ended with 0 gets no SIGKILL.
  if (!waitExit()) signal(SIGKILL);
}

void resetSignalsInChild() {
  // A signal mask and ignored signals survive exec, so without these resets the program could
  // start deaf to SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
}

void Process::signalWhenCaught(int sig) const {
  EXPECT_TRUE(eventually([&] { return catchesSignal(sig); })) << "the signal is never caught";
  signal(sig);
}

std::unique_ptr<Process> startProxy(const TempDir& dir, const std::string& yaml) {
  // The name is fixed, so two proxies started in one dir also share the path of their
  // configuration.
  auto config = dir.write("config.yaml", yaml);
  return std::make_unique<Process>(
      proxyPath(), std::vector<std::string>{"-config", config.string()}, dir.path());
}

std::unique_ptr<Process> startProxyOnTerminal(const TempDir& dir, const std::string& yaml) {
  return startProxy(dir, yaml, Output::Terminal);
}

std::unique_ptr<Process> startProxy(const TempDir& dir, const std::string& yaml, Output output) {
  auto config = dir.write("config.yaml", yaml);
  return std::make_unique<Process>(
      proxyPath(), std::vector<std::string>{"-config", config.string()}, dir.path(), output);
}

Listener::Listener() {
  net::Result<net::Socket> listened = net::listenTcp("127.0.0.1:0");
  if (!listened) throw std::runtime_error(listened.error);
  socket_ = std::move(listened.value);
  const std::string local = net::localAddress(socket_.fd());
  // Port 0 above lets the system pick a free port; the choice is read back after the last colon,
  // so an address ending in :40123 gives 40123.
  port_ = std::stoi(local.substr(local.rfind(':') + 1));
}

net::Socket Listener::accept(std::chrono::milliseconds timeout) const {
  return acceptWithin(socket_, timeout);
}

net::Socket acceptWithin(const net::Socket& listener, std::chrono::milliseconds timeout) {
  pollfd p{listener.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
  return std::move(net::acceptTcp(listener).value.socket);
}

net::Socket connectOnce(int port) {
  return std::move(net::connectTcp("127.0.0.1:" + std::to_string(port)).value);
}

net::Socket connectWithRetry(int port, std::chrono::milliseconds timeout) {
  net::Socket s;
  eventually(
      [&] {
        s = connectOnce(port);
        return s.valid();
      },
      timeout);
  return s;
}

bool sendAll(const net::Socket& socket, const std::vector<std::uint8_t>& bytes) {
  return net::writeAll(socket.fd(), bytes.data(), bytes.size()).ok();
}

bool sendFrame(const net::Socket& socket, const TcpMessage& message) {
  return net::writeAll(socket.fd(), message.data(), message.size()).ok();
}

std::optional<std::vector<std::uint8_t>> readExactly(const net::Socket& socket, std::size_t size,
                                                     std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out(size);
  std::size_t done = 0;
  // Fixed once, so a peer that trickles single bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (done < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    net::IoResult r = net::readSome(socket.fd(), out.data() + done, size - done);
    if (!r.ok() || r.bytes == 0) return std::nullopt;
    done += r.bytes;
  }
  return out;
}

std::optional<TcpMessage> readFrame(const net::Socket& socket, std::chrono::milliseconds timeout) {
  auto header = readExactly(socket, kHeaderSize, timeout);
  if (!header) return std::nullopt;
  const std::size_t length = bodyLengthOf(header->data());
  std::vector<std::uint8_t> bytes = *header;
  if (length > 0) {
    auto body = readExactly(socket, length, timeout);
    if (!body) return std::nullopt;
    bytes.insert(bytes.end(), body->begin(), body->end());
  }
  return TcpMessage::copyOf(bytes);
}

// An end of stream or a reset also wakes poll, so neither counts as quiet. Nothing is read: data
// that ended the quiet stays for the next reader.
bool staysQuiet(const net::Socket& socket, std::chrono::milliseconds quiet) {
  pollfd p{socket.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

bool closedByPeer(const net::Socket& socket, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    // Data queued ahead of the end of stream has to be read and thrown away before the close
    // shows, so a test must read the frames it wants first.
    net::IoResult r = net::readSome(socket.fd(), buf, sizeof buf);
    if (!r.ok() || r.bytes == 0) return true;
  }
}

}  // namespace orlim::test
