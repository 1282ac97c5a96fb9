/*
 * Carries log entries to a syslog daemon over a local socket, a named unix socket, TCP or UDP.
 * setupSyslog builds a SyslogForwarder, which must connect before it is handed to the logger. From
 * then on each entry goes through forward, which combines the facility with the entry's severity,
 * builds the message and sends it, reconnecting once if the send fails. The connection, its socket
 * kind and the host name are shared state, changed under the forwarder's mutex once it is
 * attached.
 */
#include "log/syslog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace orlim {
namespace {

constexpr int kMaxPriority = 191;  // facility 23 (local7) with severity 7 (debug)
// A priority is facility * 8 + severity: 134 splits into 128 (facility 16) and 6.
constexpr int kFacilityMask = 0xF8;
constexpr int kSeverityMask = 0x07;

using Dialled = net::Result<net::Socket>;

Dialled dialUnix(int type, const std::string& path) {
  const auto failed = [](int err) { return Dialled::failure(err, net::errorText(err)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the whole field is refused too, since one byte must remain for the
  // terminating zero that the zeroed `addr` supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return failed(path.empty() ? ENOENT : ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  net::Socket sock(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!sock) return failed(errno);
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is read into the result before `sock` goes out of scope, so closing the socket cannot
    // change the reported reason.
    return failed(errno);
  }
  return sock;
}

Dialled dialInet(int family, int type, const std::string& address) {
  net::Result<net::HostPort> hp = net::parseHostPort(address, type == SOCK_STREAM ? "tcp" : "udp");
  if (!hp) return Dialled::failure(hp.err, hp.error);
  // An address with no host part means this machine.
  if (hp.value.host.empty()) hp.value.host = "localhost";
  return net::dial(hp.value, family, type);
}

// A stream connection whose peer has closed or reset it: writing to it would
// still succeed once, into the void, so it is taken as a failed write instead.
bool peerHasGone(int fd) {
  // The zero timeout makes this a check without waiting. POLLHUP and POLLERR need not be
  // requested, as poll reports them anyway.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Asks the socket itself, because a local dial may have ended with either a datagram or a stream
// socket.
bool isStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

std::string systemHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a name that fills it still ends in zero. The
  // empty result on failure makes connect choose a host name.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

Dialled dialLocalSyslog(const std::vector<std::string>& paths) {
  // The type is the outer loop: every path is tried for datagrams before any is tried for a
  // stream. Reasons of single attempts are dropped.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths) {
      if (Dialled sock = dialUnix(type, path)) return sock;
    }
  }
  return Dialled::failure(0, "no local syslog socket found");
}

Dialled dialSyslog(const std::string& network, const std::string& address) {
  // Stays in place when no branch below matches, so an unknown kind is reported with the same
  // "dial ..." prefix as a failed connection.
  Dialled sock = Dialled::failure(0, "unknown network " + network);
  if (network == "unix" || network == "unixgram" || network == "unixpacket") {
    const int type = network == "unix"       ? SOCK_STREAM
                     : network == "unixgram" ? SOCK_DGRAM
                                             : SOCK_SEQPACKET;
    sock = dialUnix(type, address);
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6" || network == "udp" ||
             network == "udp4" || network == "udp6") {
    // The last character picks the family: "tcp4" gives IPv4 and "udp6" IPv6, while "tcp" and
    // "udp" end in 'p' and leave it open.
    const int family = network.back() == '4'   ? AF_INET
                       : network.back() == '6' ? AF_INET6
                                               : AF_UNSPEC;
    const int type = network.starts_with("tcp") ? SOCK_STREAM : SOCK_DGRAM;
    sock = dialInet(family, type, address);
  }
  if (sock) return sock;
  return Dialled::failure(sock.err, "dial " + network + " " + address + ": " + sock.error);
}

int syslogSeverity(log::Level level) {
  switch (level) {
    case log::Level::Panic:
    case log::Level::Fatal:
      return 2;
    case log::Level::Error:
      return 3;
    case log::Level::Warning:
      return 4;
    case log::Level::Info:
      return 6;
    case log::Level::Debug:
    case log::Level::Trace:
      return 7;
  }
  // Reached only by a value outside the enum.
  return 7;
}

std::string syslogMessage(bool localForm, int priority, std::chrono::system_clock::time_point time,
                          std::string_view hostname, std::string_view tag, int pid,
                          std::string_view text) {
  // Logger lines already end in a line feed, so this keeps a message from ending in two.
  const std::string_view lineEnd = !text.empty() && text.back() == '\n' ? "" : "\n";
  if (!localForm) {
    return fmt::format("<{}>{} {} {}[{}]: {}{}", priority, log::rfc3339Local(time), hostname, tag,
                       pid, text, lineEnd);
  }
  // A fixed table keeps the month names English whatever the locale. The day is padded with a
  // blank, as in "Mar  4 10:20:30".
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}{}", priority, kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, pid, text, lineEnd);
}

std::unique_ptr<SyslogForwarder> SyslogForwarder::create(int priority, std::string network,
                                                         std::string address, std::string tag,
                                                         std::string hostname, std::string& error,
                                                         std::vector<std::string> localPaths) {
  if (priority < 0 || priority > kMaxPriority) {
    error = "invalid syslog priority " + std::to_string(priority);
    return nullptr;
  }
  std::unique_ptr<SyslogForwarder> f(new SyslogForwarder());
  // Only the facility is kept; the severity part of the configured priority gives way to that of
  // each entry. 134 is stored as 128.
  f->facility_ = priority & kFacilityMask;
  f->localForm_ = network.empty() || network == "unix" || network == "unixgram";
  f->network_ = std::move(network);
  f->address_ = std::move(address);
  f->tag_ = std::move(tag);
  f->hostname_ = std::move(hostname);
  f->localPaths_ = std::move(localPaths);
  // A forwarder that cannot connect at once is destroyed here, so a caller never receives an
  // unconnected one.
  if (!f->connect(error)) return nullptr;
  return f;
}

// Called by create before the object is shared, and by forward with the mutex held. The old
// connection is closed first, so after a failure `conn_` is empty and the next send fails straight
// away, leading to a new attempt.
bool SyslogForwarder::connect(std::string& error) {
  conn_.close();
  Dialled dialled =
      network_.empty() ? dialLocalSyslog(localPaths_) : dialSyslog(network_, address_);
  if (!dialled) {
    error = std::move(dialled.error);
    return false;
  }
  conn_ = std::move(dialled.value);
  // Asked again on every connection, since a local redial may find the other socket type.
  stream_ = isStreamSocket(conn_.fd());
  // Filled in once and kept across reconnections; a name given to create is not replaced.
  if (hostname_.empty()) hostname_ = network_.empty() ? "localhost" : net::localAddress(conn_.fd());
  return true;
}

bool SyslogForwarder::send(const std::string& message, std::string& error) {
  if (!conn_) {
    error = "not connected";
    return false;
  }
  // Checked before writing so that forward reconnects and sends the entry on the new connection.
  if (stream_ && peerHasGone(conn_.fd())) {
    error = "connection closed by the syslog daemon";
    return false;
  }
  // One send: on a datagram socket the message is one datagram.
  const net::IoResult r = net::writeAll(conn_.fd(), message.data(), message.size());
  if (r.ok()) return true;
  error = "write " +
          (network_.empty() ? std::string("local syslog socket") : network_ + " " + address_) +
          ": " + net::errorText(r.err);
  return false;
}

bool SyslogForwarder::forward(log::Level level, std::string_view line, std::string& error) {
  // Facility 128 with an info entry gives 128 | 6 = 134.
  const int priority = facility_ | (syslogSeverity(level) & kSeverityMask);
  std::lock_guard lock(mutex_);
  // Built afresh for each attempt, so a resend carries the current time and any host name that
  // connect has just filled in.
  const auto make = [&] {
    return syslogMessage(localForm_, priority, std::chrono::system_clock::now(), hostname_, tag_,
                         static_cast<int>(::getpid()), line);
  };
  if (send(make(), error)) return true;
  // One reconnection per entry; the next entry tries again if this fails.
  if (!connect(error)) return false;
  // After a successful resend `error` may still hold the first failure's text; the return value
  // alone tells the outcome.
  return send(make(), error);
}

bool setupSyslog(const SyslogSettings& settings, const std::string& programName) {
  std::string error;
  const std::int64_t level = settings.level;
  auto forwarder = SyslogForwarder::create(
      level < 0 || level > kMaxPriority ? -1 : static_cast<int>(level), settings.network,
      settings.host, settings.tag.empty() ? programName : settings.tag, systemHostname(), error);
  if (!forwarder) {
    log::errorf("Unable to connect to syslog daemon");
    return false;
  }
  // Ownership passes to the logger, and entries that pass the threshold are forwarded from here
  // on.
  log::setForwarder(std::move(forwarder));
  return true;
}

}  // namespace orlim
