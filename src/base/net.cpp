/*
 * Opens, accepts and dials sockets and moves bytes through them, handing failures back as errno
 * values, in places with a text. An address is split and its port parsed before any name is looked
 * up; the resolved addresses are then tried in order until one listens or connects. A dial can be
 * cut short by a stop token, which wakes the waiting poll through an eventfd. Accepted and dialled
 * TCP connections get the same stream options, and the read and write helpers carry on after an
 * interrupted call.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace orlim::net {

namespace {

// Used both for the idle time before the first keepalive probe and for the gap between probes.
constexpr int kKeepAliveSeconds = 15;

// Ports are held in network byte order, hence ntohs. An IPv6 address is bracketed to keep its
// colons apart from the port's, the form that splitHostPort reads. Families other than these two
// give an empty text.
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
struct SplitAddress {
  std::string host;
  // A view into the address that was split, so it is good only while that text lives.
  std::string_view port;
};

Result<SplitAddress> splitHostPort(std::string_view address) {
  const std::string quoted = "address " + std::string(address);
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      return Result<SplitAddress>::failure(0, quoted + ": missing ']' in address");
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Result<SplitAddress>::failure(0, quoted + ": missing port in address");
    }
    // The test above found ':' at close + 1, so close + 2 is at most the size, where substr gives
    // an empty port instead of throwing.
    return {{std::string(address.substr(1, close - 1)), address.substr(close + 2)}};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Result<SplitAddress>::failure(0, quoted + ": missing port in address");
  }
  // Without brackets, the last group of an IPv6 address could not be told from a port.
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return Result<SplitAddress>::failure(0, quoted + ": too many colons in address");
  }
  return {{std::string(address.substr(0, colon)), address.substr(colon + 1)}};
}

// The port part of an address, by the rules of parseHostPort; nothing when it
// is invalid.
std::optional<std::uint16_t> parsePort(std::string_view port, std::string_view protocol) {
  // "host:" means port 0, with which a listener gets a free port of the system's choosing.
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits only: no sign and no blanks, which the resolver would take and
    // then wrap round modulo 65536.
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested at each digit, so that a long text cannot overflow: value is at most 65535 before a
      // step and so at most 655359 after it.
      if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  // c_str() would end the name at an embedded NUL, and the lookup would match only the part before
  // it.
  if (port.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(port);
  const std::string proto(protocol);
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // An unknown service can return 0 with a null result, so both are tested. The port comes back in
  // network byte order.
  if (getservbyname_r(name.c_str(), proto.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A listening socket; a failure carries the errno value alone.
Result<Socket> listenOn(int family, const sockaddr* addr, socklen_t len, bool dualStack) {
  Socket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return Result<Socket>::failure(errno);
  int on = 1;
  // Lets a restarted process bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // Set either way, since the default is a system setting, and before bind, after which it can
    // no longer be changed.
    int v6only = dualStack ? 0 : 1;
    setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(sock.fd(), addr, len) != 0 || ::listen(sock.fd(), SOMAXCONN) != 0) {
    return Result<Socket>::failure(errno);
  }
  return {std::move(sock)};
}

int blockingConnect(int fd, const sockaddr* addr, socklen_t length) {
  int rc;
  do {
    rc = ::connect(fd, addr, length);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// One connect(2): 0, or the errno value. With a stop possible it waits in
// poll(2) beside an eventfd that the stop makes readable, and ends with
// ECANCELED on the stop. (Without a descriptor for the eventfd, the attempt
// runs to its end as a plain blocking connect.)
int connectAttempt(int fd, const sockaddr* addr, socklen_t length, const std::stop_token& stop) {
  if (!stop.stop_possible()) return blockingConnect(fd, addr, length);
  const Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return blockingConnect(fd, addr, length);
  // Declared after wake, so destroyed before it: the destructor waits for a callback running in
  // another task, and the descriptor is not closed under its write. If the stop was already
  // requested, the callback runs right here and the poll below returns at once.
  const std::stop_callback onStop(stop, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof one);
  });
  // Kept to be restored at the end: only the connect itself runs nonblocking, so that poll does
  // the waiting.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = ::connect(fd, addr, length) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    pollfd waits[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    socklen_t size = sizeof err;
    // The stop wins even if the connect has finished as well. Otherwise SO_ERROR puts the
    // connect's outcome in err: 0 when it was made, or a reason such as ECONNREFUSED.
    if (waits[1].revents != 0) {
      err = ECANCELED;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
      err = errno;
    }
    // A reset (not a refusal) comes only on a connection that was made: a
    // peer that sent its bytes and reset at once, before this task looked.
    // The connection stands, so that those bytes are read, then the reset.
    if (err == ECONNRESET) err = 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

// One attempt of dial(): a failure carries the reason's text and its errno value.
Result<Socket> connectTo(const addrinfo& ai, const std::stop_token& stop) {
  const auto failed = [](int err) { return Result<Socket>::failure(err, errorText(err)); };
  Socket sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!sock) return failed(errno);
  if (const int err = connectAttempt(sock.fd(), ai.ai_addr, ai.ai_addrlen, stop)) {
    return failed(err);
  }
  // Nothing listens there, and the link would only echo. Reset rather than
  // closed, so that no TIME_WAIT keeps the port from the peer that should
  // listen on it.
  if (ai.ai_socktype == SOCK_STREAM && isSelfConnected(sock.fd())) {
    // Lingering switched on with a time of 0 makes close send a reset.
    const linger reset{1, 0};
    setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return Result<Socket>::failure(0, "connected to itself");
  }
  return {std::move(sock)};
}

}  // namespace

std::string errorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may be a constant string with buf left unused, so
  // only the returned pointer is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s(text);
  // The system's wording, in the lower case that log lines use ("connection refused").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    // A first word in capitals is left alone: "Connection refused" is lowered, "RPC struct is bad"
    // is not.
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, a move onto itself would close the descriptor and keep -1.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// The caller now owns the descriptor and has to close it.
int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The system soon gives the same number to another file, which a second close would then hit.
    fd_ = -1;
  }
}

// Wakes a task blocked on the socket but keeps the descriptor open, so its number cannot be reused
// while that task still holds it.
void Socket::shutdownBoth() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<HostPort> parseHostPort(std::string_view address, std::string_view protocol) {
  Result<SplitAddress> split = splitHostPort(address);
  if (!split) return Result<HostPort>::failure(split.err, split.error);
  const std::optional<std::uint16_t> number = parsePort(split.value.port, protocol);
  if (!number) {
    return Result<HostPort>::failure(0,
                                     "address " + std::string(split.value.port) + ": invalid port");
  }
  // The host may be empty, and the caller gives that its meaning: every local address for
  // listenTcp, localhost for connectTcp.
  return {{std::move(split.value.host), *number}};
}

AddressList::~AddressList() {
  if (head_) freeaddrinfo(head_);
}

AddressList& AddressList::operator=(AddressList&& other) noexcept {
  if (this != &other) {
    if (head_) freeaddrinfo(head_);
    // The other list is left empty, so that the addresses are freed once only.
    head_ = std::exchange(other.head_, nullptr);
  }
  return *this;
}

Result<AddressList> resolve(const HostPort& address, int family, int socktype, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  // The port is already a number, so no service lookup is needed. With a null host, AI_PASSIVE
  // yields the wildcard address; without the flag it is the loopback one.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const char* host = address.host.empty() ? nullptr : address.host.c_str();
  const std::string port = std::to_string(address.port);
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host, port.c_str(), &hints, &head);
  if (rc == 0) return {AddressList(head)};
  // The errno value behind a failure: a shortage while reading the hosts file
  // counts as one, a name that cannot be found does not (0).
  const int why = rc == EAI_SYSTEM ? errno : rc == EAI_MEMORY ? ENOMEM : 0;
  return Result<AddressList>::failure(why, rc == EAI_SYSTEM ? errorText(why) : gai_strerror(rc));
}

Result<Socket> listenTcp(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  Result<HostPort> hp = parseHostPort(address);
  if (!hp) return Result<Socket>::failure(0, prefix + hp.error);
  // Stands only if there is no address to try; each attempt replaces it, so the error reported is
  // the last one's.
  Result<Socket> sock = Result<Socket>::failure(EADDRNOTAVAIL);
  if (hp.value.host.empty()) {
    // Every local address: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is off.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(hp.value.port);
    sock = listenOn(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    // Only a missing IPv6 falls back to IPv4. Other failures, such as a port in use, are reported
    // as they are.
    if (!sock && sock.err == EAFNOSUPPORT) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(hp.value.port);
      sock = listenOn(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  } else {
    Result<AddressList> list = resolve(hp.value, AF_UNSPEC, SOCK_STREAM, true);
    if (!list) return Result<Socket>::failure(list.err, prefix + list.error);
    for (const addrinfo* ai = list.value.head(); ai; ai = ai->ai_next) {
      sock = listenOn(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
      // The first address that can be bound ends the search: a name with several addresses is
      // listened to on one of them.
      if (sock) break;
    }
  }
  if (sock) return sock;
  return Result<Socket>::failure(sock.err, prefix + errorText(sock.err));
}

Result<Accepted> acceptTcp(const Socket& listener) {
  for (;;) {
    sockaddr_storage peer{};
    // accept4 overwrites the length, so it is set afresh for each try.
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      setStreamOptions(fd);
      return {{Socket(fd), addressText(reinterpret_cast<sockaddr*>(&peer)), peer}};
    }
    // A shortage such as EMFILE goes to the caller too, who can tell it by isResourceShortage.
    if (errno != EINTR) return Result<Accepted>::failure(errno);
  }
}

int setUserTimeout(int fd, std::chrono::milliseconds timeout) {
  // The option is an int in the kernel, which refuses values that read as negative. Thirty days
  // are 2592000000 ms, above the int maximum of 2147483647, and are cut to that, about 24.8 days.
  const auto millis = static_cast<unsigned>(
      std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
  return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &millis, sizeof millis) == 0 ? 0 : errno;
}

bool isResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Result<Socket> dial(const HostPort& address, int family, int socktype,
                    const std::stop_token& stop) {
  Result<AddressList> list = resolve(address, family, socktype, false);
  if (!list) return Result<Socket>::failure(list.err, list.error);
  Result<Socket> sock = Result<Socket>::failure(EADDRNOTAVAIL, errorText(EADDRNOTAVAIL));
  for (const addrinfo* ai = list.value.head(); ai; ai = ai->ai_next) {
    // An attempt ended by the stop fails like any other and the loop moves on; this test then
    // keeps the next address from being tried. It also catches a stop that came during the name
    // lookup, which the token does not interrupt.
    if (stop.stop_requested()) return Result<Socket>::failure(ECANCELED, errorText(ECANCELED));
    sock = connectTo(*ai, stop);
    if (sock) break;
  }
  return sock;
}

Result<Socket> connectTcp(const std::string& address, const std::stop_token& stop) {
  const std::string prefix = "dial tcp " + address + ": ";
  Result<HostPort> hp = parseHostPort(address);
  if (!hp) return Result<Socket>::failure(0, prefix + hp.error);
  if (hp.value.host.empty()) hp.value.host = "localhost";
  Result<Socket> sock = dial(hp.value, AF_UNSPEC, SOCK_STREAM, stop);
  if (!sock) return Result<Socket>::failure(sock.err, prefix + sock.error);
  setStreamOptions(sock.value.fd());
  return sock;
}

void setStreamOptions(int fd) {
  int on = 1;
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The number of probes is left to the system. With the Linux default of 9, a silent peer is
  // given up after about 15 + 9 * 15 = 150 seconds.
  int secs = kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

IoResult readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    // For a nonzero size, 0 bytes with error 0 is the end of the stream; a failure also has 0
    // bytes, so the caller must look at the error to tell them apart.
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

IoResult writeAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count of bytes already sent goes back with the error, as part of the data may have
      // left.
      return {done, errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

// Uses up the caller's array: entries are advanced and shortened in place, so it cannot be sent a
// second time without being rebuilt.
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
  // With lengths 10 and 20 and 15 bytes written, the first entry is dropped and the second starts
  // 5 bytes in, with 15 left. The >= also drops empty entries; otherwise writevAll would send
  // nothing for them and loop forever.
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
    // The scope tells apart equal link-local addresses on different interfaces.
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           IN6_ARE_ADDR_EQUAL(&x->sin6_addr, &y->sin6_addr);
  }
  return false;
}

// A dial to a local port where nobody listens can be given that same port as its source, and TCP
// then joins the socket to itself. A socket whose ends cannot be read, for instance one with no
// peer any more, counts as not self-connected.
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

// For a listener bound to port 0, this shows the port that the system chose.
std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace orlim::net
