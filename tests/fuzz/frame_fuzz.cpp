// The frame reader over any byte stream a peer might send: whole frames come
// back unchanged and in order, and the stream ends with "EOF" or
// "unexpected EOF" exactly as the bytes left over say.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/net.h"
#include "frame/framereader.h"
#include "frame/tcpmessage.h"
#include "log/log.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlim;
  static const bool quiet = (log::setThreshold(log::Level::Error), true);
  (void)quiet;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  net::Socket readEnd(fds[0]);
  net::Socket writeEnd(fds[1]);
  std::thread peer([&] {
    check(net::writeAll(writeEnd.fd(), data, size).ok());
    writeEnd.shutdownBoth();
  });

  BufferedReader reader(readEnd.fd());
  TcpMessage message;
  ReadError error;
  std::size_t consumed = 0;
  while (readTcpMessage(reader, message, error)) {
    check(message.size() == kHeaderSize + message.bodyLength());
    check(consumed + message.size() <= size);
    check(std::memcmp(message.data(), data + consumed, message.size()) == 0);
    consumed += message.size();
  }
  peer.join();

  check(message.empty());
  check(error.err == 0);
  const std::size_t left = size - consumed;
  // A complete header whose body never began also ends with a plain "EOF".
  const bool clean =
      left == 0 || (left == kHeaderSize && (data[consumed] | data[consumed + 1]) != 0);
  check(error.text() == (clean ? "EOF" : "unexpected EOF"));
  return 0;
}
