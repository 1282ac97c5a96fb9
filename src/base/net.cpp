#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orlim::net {

namespace {

constexpr int kKeepAliveSeconds = 15;

std::string addressText(const sockaddr* addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; show them as IPv4.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// "host:port" cut in two by the usual rules; the port is not looked at yet.
bool splitHostPort(std::string_view address, std::string& host, std::string_view& port,
                   std::string& error) {
  const std::string quoted = "address " + std::string(address);
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      error = quoted + ": missing ']' in address";
      return false;
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      error = quoted + ": missing port in address";
      return false;
    }
    host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
    return true;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    error = quoted + ": missing port in address";
    return false;
  }
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    error = quoted + ": too many colons in address";
    return false;
  }
  host = std::string(address.substr(0, colon));
  port = address.substr(colon + 1);
  return true;
}

Socket listenOn(int family, const sockaddr* addr, socklen_t len, bool dualStack, int& err) {
  Socket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    err = errno;
    return {};
  }
  int on = 1;
  setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(sock.fd(), addr, len) != 0 || ::listen(sock.fd(), SOMAXCONN) != 0) {
    err = errno;
    return {};
  }
  return sock;
}

}  // namespace

std::string errorText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s(text);
  // The system's wording, in the lower case that log lines use ("connection refused").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Socket::shutdownBoth() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::optional<std::uint16_t> parsePort(std::string_view port, std::string_view protocol) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits only: no sign and no blanks, which the resolver would take and
    // then wrap round modulo 65536.
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  if (port.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(port);
  const std::string proto(protocol);
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name.c_str(), proto.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

bool parseHostPort(std::string_view address, HostPort& out, std::string& error,
                   std::string_view protocol) {
  std::string host;
  std::string_view port;
  if (!splitHostPort(address, host, port, error)) return false;
  const std::optional<std::uint16_t> number = parsePort(port, protocol);
  if (!number) {
    error = "address " + std::string(port) + ": invalid port";
    return false;
  }
  out.host = std::move(host);
  out.port = *number;
  return true;
}

AddressList::~AddressList() {
  if (head_) freeaddrinfo(head_);
}

bool resolve(const HostPort& address, int family, int socktype, bool passive, AddressList& list,
             std::string& error, int* err) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const char* host = address.host.empty() ? nullptr : address.host.c_str();
  const std::string port = std::to_string(address.port);
  const int rc = getaddrinfo(host, port.c_str(), &hints, &list.head_);
  // The errno value behind a failure: a shortage while reading the hosts file
  // counts as one, a name that cannot be found does not (0).
  const int why = rc == EAI_SYSTEM ? errno : rc == EAI_MEMORY ? ENOMEM : 0;
  if (err) *err = why;
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? errorText(why) : gai_strerror(rc);
    return false;
  }
  return true;
}

Socket listenTcp(const std::string& address, std::string& error) {
  int err = 0;
  return listenTcp(address, error, err);
}

Socket listenTcp(const std::string& address, std::string& error, int& err) {
  err = 0;
  const std::string prefix = "listen tcp " + address + ": ";
  HostPort hp;
  std::string why;
  if (!parseHostPort(address, hp, why)) {
    error = prefix + why;
    return {};
  }
  if (hp.host.empty()) {
    // Every local address: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is off.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(hp.port);
    Socket sock = listenOn(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, err);
    if (sock) return sock;
    if (err == EAFNOSUPPORT) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(hp.port);
      sock = listenOn(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, err);
      if (sock) return sock;
    }
    error = prefix + errorText(err);
    return {};
  }
  AddressList list;
  if (!resolve(hp, AF_UNSPEC, SOCK_STREAM, true, list, why, &err)) {
    error = prefix + why;
    return {};
  }
  for (const addrinfo* ai = list.head(); ai; ai = ai->ai_next) {
    Socket sock = listenOn(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false, err);
    if (sock) return sock;
  }
  error = prefix + errorText(err);
  return {};
}

Socket acceptTcp(const Socket& listener, int& err, std::string& remote) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      err = 0;
      remote = addressText(reinterpret_cast<sockaddr*>(&peer));
      setStreamOptions(fd);
      return Socket(fd);
    }
    if (errno != EINTR) {
      err = errno;
      return {};
    }
  }
}

Socket acceptTcp(const Socket& listener, int& err) {
  std::string remote;
  return acceptTcp(listener, err, remote);
}

bool isResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Socket connectTcp(const std::string& address, std::string& error) {
  const std::string prefix = "dial tcp " + address + ": ";
  HostPort hp;
  std::string why;
  if (!parseHostPort(address, hp, why)) {
    error = prefix + why;
    return {};
  }
  AddressList list;
  if (hp.host.empty()) hp.host = "localhost";
  if (!resolve(hp, AF_UNSPEC, SOCK_STREAM, false, list, why)) {
    error = prefix + why;
    return {};
  }
  for (const addrinfo* ai = list.head(); ai; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
      why = errorText(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(sock.fd(), ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      why = errorText(errno);
      continue;
    }
    // Nothing listens there, and the link would only echo. Reset rather than
    // closed, so that no TIME_WAIT keeps the port from the peer that should
    // listen on it.
    if (isSelfConnected(sock.fd())) {
      const linger reset{1, 0};
      setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      why = "connected to itself";
      continue;
    }
    setStreamOptions(sock.fd());
    return sock;
  }
  error = prefix + why;
  return {};
}

void setStreamOptions(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int secs = kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

IoResult readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

IoResult writeAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

IoResult writevAll(int fd, struct iovec* iov, int count) {
  std::size_t done = 0;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(count);
    skipWritten(iov, left, static_cast<std::size_t>(n));
    count = static_cast<int>(left);
  }
  return {done, 0};
}

void skipWritten(struct iovec*& iov, std::size_t& count, std::size_t written) {
  while (count > 0 && written >= iov->iov_len) {
    written -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + written;
    iov->iov_len -= written;
  }
}

bool sameEndpoint(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           IN6_ARE_ADDR_EQUAL(&x->sin6_addr, &y->sin6_addr);
  }
  return false;
}

bool isSelfConnected(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return false;
  return sameEndpoint(reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&remote));
}

std::string remoteAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(reinterpret_cast<sockaddr*>(&ss));
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace orlim::net
