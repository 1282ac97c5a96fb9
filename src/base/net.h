#pragma once
// A thin RAII layer over POSIX TCP sockets.
//
// Nothing here throws, and every call that can fail answers in one shape: a
// value together with the errno value behind a failure. A call that makes
// something (a parsed address, the resolver's answer, a listener, an accepted
// or a dialled connection) returns a Result, which adds the failure's text
// where this layer words it; a transfer returns an IoResult, whose value, the
// bytes moved, stays meaningful when it fails part-way.
//
// A connection that two tasks share is held in a shared_ptr;
// "closing" it from another task is shutdownBoth(), and the descriptor itself
// is closed only when the last owner lets go, so a write can never land on a
// descriptor number that has been closed and reused.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace orlim::net {

// The text of an errno value, as the system words it ("connection refused").
std::string errorText(int err);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release();
  void close();
  // Wakes every task blocked on this socket (a read, a write, an accept) without
  // giving up the descriptor. Errors are ignored.
  void shutdownBoth() const;

 private:
  int fd_ = -1;
};

using Connection = std::shared_ptr<Socket>;

// The result of a call that makes a `T`: the value when ok(), else why not.
// `err` is the errno value behind the failure, 0 when the system is not at
// fault (a malformed address, a name that does not resolve); `error` is the
// failure's text where this layer words it ("listen tcp :80: address already
// in use"), empty where the caller does. A failure has at least one of them.
template <typename T>
struct Result {
  T value{};
  int err = 0;
  std::string error;

  // A call returns its value as it is: `return socket;`.
  Result(T made) : value(std::move(made)) {}
  static Result failure(int err, const std::string& error = {}) {
    assert(err != 0 || !error.empty());
    Result result;
    result.err = err;
    result.error = error;
    return result;
  }

  bool ok() const { return err == 0 && error.empty(); }
  explicit operator bool() const { return ok(); }

 private:
  Result() = default;
};

// The result of a read or write: the bytes moved, and errno (0 when none). The
// bytes count also when the transfer failed part-way. A read of 0 bytes with
// err 0 is the end of the stream.
struct IoResult {
  std::size_t bytes = 0;
  int err = 0;
  bool ok() const { return err == 0; }
};

// A parsed "host:port". The host is empty for ":8080".
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// The one parser of every address in the relay. Splits by the usual rules
// (":8080", "localhost:80", "[::1]:80") and reads the port: a decimal number
// from 0 to 65535, or a service name that the system knows for `protocol`
// ("tcp" or "udp"); an empty port is 0. Anything else is an error, worded
// "address <port>: invalid port", so that a port never wraps round to another.
Result<HostPort> parseHostPort(std::string_view address, std::string_view protocol = "tcp");

// The system resolver's answer for a parsed address; frees it at the end.
class AddressList {
 public:
  AddressList() = default;
  explicit AddressList(struct addrinfo* head) : head_(head) {}
  ~AddressList();
  AddressList(AddressList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  AddressList& operator=(AddressList&& other) noexcept;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  const struct addrinfo* head() const { return head_; }

 private:
  struct addrinfo* head_ = nullptr;
};

// Resolves the host of a parsed address (the port is already a number) for a
// socket of `family` (AF_UNSPEC for any) and `socktype`. A failure carries the
// resolver's text, and the errno value behind it (0 when the name is at fault,
// not the system).
Result<AddressList> resolve(const HostPort& address, int family, int socktype, bool passive);

// Listens on a TCP address with address reuse; an empty host part listens on
// every local address, IPv4 and IPv6. A failure carries "listen tcp <address>:
// <reason>" and the errno value behind it (0 when the address is at fault).
Result<Socket> listenTcp(const std::string& address);

// An accepted connection, with the peer's address as accept reported it:
// asked for later, it is gone once the peer has reset.
struct Accepted {
  Socket socket;
  std::string remote;
  sockaddr_storage peer{};  // the same address, for matching against an allow list
};

// Accepts one connection and sets no-delay and 15 s keep-alive on it. A
// failure carries the errno value alone; the caller words it. A listener shut
// down by another task fails with EINVAL.
Result<Accepted> acceptTcp(const Socket& listener);

// True for a shortage of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM): it passes once something is released, so a listen is tried again.
bool isResourceShortage(int err);

// Resolves a parsed address and connects a socket of `family` and `socktype`
// to each of its addresses in turn until one takes it; no time limit beyond
// the system's own. A stream socket that connects to itself counts as a failed
// attempt (see isSelfConnected). A failure carries the reason of the last
// attempt, without the address: the caller says what it dialled.
// A stop requested on `stop` ends an attempt in progress at once ("operation
// canceled"), and no further address is tried. The name lookup itself is not
// cut short: it ends within the resolver's own time limits.
Result<Socket> dial(const HostPort& address, int family, int socktype,
                    const std::stop_token& stop = {});

// Connects to "host:port" over TCP (an empty host is "localhost") by dial(),
// and sets no-delay and 15 s keep-alive. A failure carries "dial tcp
// <address>: <reason>". `stop` as for dial().
Result<Socket> connectTcp(const std::string& address, const std::stop_token& stop = {});

// No-delay, and keep-alive with 15 s idle time and interval.
void setStreamOptions(int fd);
// TCP's user timeout: the connection fails once sent data has gone
// unacknowledged for this long. 0, or the errno value of a failure.
int setUserTimeout(int fd, std::chrono::milliseconds timeout);

// One read(2), retried on EINTR.
IoResult readSome(int fd, void* buffer, std::size_t size);
// Writes every byte (MSG_NOSIGNAL), looping over short writes; bytes is what was sent.
IoResult writeAll(int fd, const void* data, std::size_t size);
// Writes every byte of the buffers with sendmsg (MSG_NOSIGNAL), looping over short writes.
IoResult writevAll(int fd, struct iovec* iov, int count);
// After a short write of `written` bytes: skips the buffers that went out and
// advances a partly written one in place.
void skipWritten(struct iovec*& iov, std::size_t& count, std::size_t written);

// True when both name the same IP address and port (and, for IPv6, scope).
bool sameEndpoint(const sockaddr* a, const sockaddr* b);
// True when a connected socket's local and remote addresses are the same: a
// TCP self-connection. Connecting to a local port of the ephemeral range while
// nothing listens there can make one, when the kernel happens to pick that very
// port as the local one (a simultaneous open with itself). Such a link echoes
// every byte back, and it holds the port that the real peer wants to listen on.
bool isSelfConnected(int fd);

// The peer's address as "ip:port" or "[ip6]:port"; empty when unknown.
std::string remoteAddress(int fd);
// The local address in the same form.
std::string localAddress(int fd);

}  // namespace orlim::net
