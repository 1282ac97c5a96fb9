#include "testkit/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/net.h"

namespace orlim::kit {

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

namespace {

// The kernel hands out ports from its ephemeral range to every socket that
// connects or binds port 0, in this test and in the tests running beside it.
// A port picked there for the relay could be taken by such a socket before the
// relay listens, so the relay's ports come from below that range.
std::pair<int, int> relayPortRange() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000;
  return {first, std::max(first + 1000, low - 1)};
}

bool bindable(int port) {
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Tests run as separate processes at the same time: a port is reserved by a
// lock on a file named after it, held until this process ends, so no two
// tests are given the same port however close their picks.
class PortReservations {
 public:
  ~PortReservations() {
    for (int fd : locks_) ::close(fd);
  }

  bool reserve(int port) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "orlim-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / std::to_string(port)).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    std::lock_guard lock(mutex_);
    locks_.push_back(fd);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<int> locks_;
};

}  // namespace

int freePort() {
  static PortReservations reservations;
  static std::mutex pickMutex;
  static std::mt19937 pick{std::random_device{}()};
  const auto [first, last] = relayPortRange();
  std::uniform_int_distribution<int> range(first, last);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int port = 0;
    {
      std::lock_guard lock(pickMutex);
      port = range(pick);
    }
    if (reservations.reserve(port) && bindable(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace orlim::kit
