/*
 * Writes a configuration for rsyslogd, runs it as a child process and reads back the file it
 * writes. The constructor picks the ports and writes the configuration once; start and stop then
 * deal with the process alone, so a restart keeps the ports, the socket path and the lines already
 * received. That file is the sole way back: start looks in it for its own probe, and waitFor polls
 * it for a test's messages.
 */
#include "rsyslog.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <stdexcept>

namespace orlim::test {
namespace {

const std::filesystem::path kDaemon = "/usr/sbin/rsyslogd";

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back. The socket
// closes on return, leaving the port for rsyslogd to bind.
int freeUdpPort() {
  net::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free UDP port");
  }
  return ntohs(addr.sin_port);
}

void sendUdp(int port, const std::string& text) {
  net::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(s.fd(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

}  // namespace

Rsyslog::Rsyslog() {
  if (!std::filesystem::exists(kDaemon)) {
    throw std::runtime_error("rsyslogd is missing: run scripts/install-deps");
  }
  udpPort_ = freeUdpPort();
  tcpPort_ = freePort();
  std::filesystem::create_directory(dir_ / "work");
  const std::string d = dir_.path().string();
  // Our own socket only (never the system's /dev/log), no rate limit, and the
  // raw message with control characters left as they came.
  dir_.write("rsyslog.conf",
             "global(workDirectory=\"" + d +
                 "/work\" maxMessageSize=\"64k\"\n"
                 "       parser.escapeControlCharactersOnReceive=\"off\")\n"
                 "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                 "input(type=\"imuxsock\" Socket=\"" +
                 d +
                 "/log.sock\" RateLimit.Interval=\"0\")\n"
                 "module(load=\"imudp\")\n"
                 "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                 std::to_string(udpPort_) +
                 "\")\n"
                 "module(load=\"imtcp\")\n"
                 "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                 std::to_string(tcpPort_) +
                 "\")\n"
                 "template(name=\"raw\" type=\"string\" string=\"%pri%|%rawmsg%\\n\")\n"
                 "*.* action(type=\"omfile\" file=\"" +
                 d + "/received.log\" template=\"raw\")\n");
  start();
}

Rsyslog::~Rsyslog() { stop(); }

void Rsyslog::start() {
  // With -n the daemon does not fork away, so the Process holds rsyslogd itself. The pid file of
  // its own keeps it apart from a system rsyslogd.
  daemon_ = std::make_unique<Process>(
      kDaemon,
      std::vector<std::string>{"-n", "-f", (dir_ / "rsyslog.conf").string(), "-i",
                               (dir_ / "rsyslogd.pid").string()},
      dir_.path());
  // Ready when the socket exists, the TCP port takes connections, and a probe
  // sent by UDP has been written out (the three inputs start together).
  const std::string probe = "readiness-probe-" + std::to_string(++probes_);
  // The probe is sent again at each attempt, because a datagram sent before the UDP input is bound
  // is lost. Its number is new for each start, so a line left by an earlier start does not count
  // as ready.
  const bool ready = eventually([&] {
    if (!daemon_->running()) return false;
    if (!std::filesystem::exists(socketPath())) return false;
    if (!connectOnce(tcpPort_)) return false;
    sendUdp(udpPort_, "<46>" + probe);
    return !receivedWith(probe).empty();
  });
  if (!ready) throw std::runtime_error("rsyslogd did not start: " + daemon_->output());
}

void Rsyslog::stop() {
  // Lets the destructor run after a test has already stopped the daemon.
  if (!daemon_) return;
  daemon_->terminate();
  daemon_.reset();  // reaps it
}

// Reads the whole file anew at each call; while the file does not exist the list is empty.
std::vector<std::string> Rsyslog::received() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "received.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Rsyslog::receivedWith(const std::string& text) const {
  std::vector<std::string> out;
  for (auto& line : received()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// More lines than `count` also satisfy it, so it does not show that a message came just once.
bool Rsyslog::waitFor(const std::string& text, int count) const {
  return eventually([&] { return static_cast<int>(receivedWith(text).size()) >= count; });
}

}  // namespace orlim::test
