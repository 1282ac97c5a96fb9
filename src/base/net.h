#pragma once
// A thin RAII layer over POSIX TCP sockets.
//
// Nothing here throws: calls return a descriptor or a byte count together with
// an errno value. A connection that two tasks share is held in a shared_ptr;
// "closing" it from another task is shutdownBoth(), and the descriptor itself
// is closed only when the last owner lets go, so a write can never land on a
// descriptor number that has been closed and reused.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Result of a read or write: bytes moved, and errno (0 when none). A read of 0
// bytes with err 0 is the end of the stream.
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
bool parseHostPort(std::string_view address, HostPort& out, std::string& error,
                   std::string_view protocol = "tcp");

// The port part alone, by the same rules; nothing when it is invalid.
std::optional<std::uint16_t> parsePort(std::string_view port, std::string_view protocol = "tcp");

// The system resolver's answer for a parsed address; frees it at the end.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList();
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  const struct addrinfo* head() const { return head_; }

 private:
  friend bool resolve(const HostPort&, int, int, bool, AddressList&, std::string&, int*);
  struct addrinfo* head_ = nullptr;
};

// Resolves the host of a parsed address (the port is already a number) for a
// socket of `family` (AF_UNSPEC for any) and `socktype`. On failure returns
// false with `error` set to the resolver's text and, when `err` is given, the
// errno value behind it there (0 when the name is at fault, not the system).
bool resolve(const HostPort& address, int family, int socktype, bool passive, AddressList& list,
             std::string& error, int* err = nullptr);

// Listens on a TCP address with address reuse; an empty host part listens on
// every local address, IPv4 and IPv6. On failure returns an invalid socket and
// sets `error` to "listen tcp <address>: <reason>", and `err` to the errno value
// behind it (0 when the address itself is at fault).
Socket listenTcp(const std::string& address, std::string& error);
Socket listenTcp(const std::string& address, std::string& error, int& err);

// Accepts one connection and sets no-delay and 15 s keep-alive on it. On failure
// returns an invalid socket with `err` set. A listener shut down by another task
// fails with EINVAL. `remote` receives the peer's address as accept reports it:
// asked for later, it is gone once the peer has reset.
Socket acceptTcp(const Socket& listener, int& err, std::string& remote);
Socket acceptTcp(const Socket& listener, int& err);

// True for a shortage of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM): it passes once something is released, so a listen is tried again.
bool isResourceShortage(int err);

// Connects to "host:port", resolving the name and trying each address in turn;
// no time limit beyond the system's own. Sets no-delay and 15 s keep-alive.
// A connection to itself counts as a failed attempt (see isSelfConnected).
// On failure returns an invalid socket and sets `error`.
Socket connectTcp(const std::string& address, std::string& error);

// No-delay, and keep-alive with 15 s idle time and interval.
void setStreamOptions(int fd);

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
