#pragma once
// Forwarding of every log entry to a syslog daemon.
//
// The forwarder is attached to the logger once, during start-up. Every entry
// that passes the threshold is sent as one write on the connection (one
// datagram on a datagram socket), under the forwarder's own lock. A failed
// write closes the connection, connects again and writes once more; if that
// fails too the logger reports "Failed to fire hook: ..." and the next entry
// tries again. The forwarder never logs itself: it runs under the logger's lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "log/log.h"

namespace orlim {

// The syslog group of the configuration.
struct SyslogSettings {
  bool enabled = false;
  std::int64_t level = 0;
  std::string network;
  std::string host;
  std::string tag;
};

// Sets up forwarding from the syslog group of the configuration. On failure logs
// "Unable to connect to syslog daemon" at error level and returns false; the
// process goes on without forwarding.
bool setupSyslog(const SyslogSettings& settings, const std::string& programName);

// The local syslog socket is looked for at these paths, datagram sockets first.
inline const std::vector<std::string> kLocalSyslogPaths = {"/dev/log", "/var/run/syslog",
                                                           "/var/run/log"};

// Connects to the first of `paths` that takes a datagram socket, else to the
// first that takes a stream socket.
net::Result<net::Socket> dialLocalSyslog(const std::vector<std::string>& paths);

// Connects with a network kind: tcp, tcp4, tcp6, udp, udp4, udp6 to host:port,
// or unix, unixgram, unixpacket to a socket path. A failure carries
// "dial <network> <address>: <reason>".
net::Result<net::Socket> dialSyslog(const std::string& network, const std::string& address);

// The syslog severity of a log level (panic and fatal are critical, trace is debug).
int syslogSeverity(log::Level level);

// One syslog message. The local form (the local socket, and the unix kinds)
// carries "Jan _2 15:04:05" and no host name; the network form carries the
// RFC 3339 time and the host name. A line feed is added unless `text` ends with one.
std::string syslogMessage(bool localForm, int priority, std::chrono::system_clock::time_point time,
                          std::string_view hostname, std::string_view tag, int pid,
                          std::string_view text);

class SyslogForwarder : public log::Forwarder {
 public:
  // `network` empty means the local syslog socket, searched among `localPaths`.
  // Connects at once; nothing when that fails, with `error` set.
  static std::unique_ptr<SyslogForwarder> create(
      int priority, std::string network, std::string address, std::string tag, std::string hostname,
      std::string& error, std::vector<std::string> localPaths = kLocalSyslogPaths);

  bool forward(log::Level level, std::string_view line, std::string& error) override;

 private:
  SyslogForwarder() = default;
  bool connect(std::string& error);
  bool send(const std::string& message, std::string& error);

  int facility_ = 0;
  std::string network_;
  std::string address_;
  std::string tag_;
  std::string hostname_;
  std::vector<std::string> localPaths_;
  bool localForm_ = false;
  bool stream_ = false;  // the connection is a stream socket

  std::mutex mutex_;
  net::Socket conn_;
};

}  // namespace orlim
