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

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orlim-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unreadable must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void resetConnection(net::Socket& socket) {
  linger hard{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  socket.close();
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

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

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workDir, Output output) {
  outputPath_ = dir_ / "stderr.txt";
  int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create the output file");
  int terminalSide = -1;
  if (output == Output::Terminal) {
    // Raw mode: no line-feed translation, so the bytes arrive as written.
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&terminal_, &terminalSide, nullptr, &raw, nullptr) != 0) {
      ::close(out);
      throw std::runtime_error("openpty failed");
    }
    // Neither side may leak into programs that other tests start meanwhile.
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminalSide, F_SETFD, FD_CLOEXEC);
  }
  int pipeEnds[2] = {-1, -1};
  if (output == Output::Pipe) {
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      ::close(out);
      throw std::runtime_error("pipe failed");
    }
    terminalSide = pipeEnds[1];
  }
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int target = terminalSide >= 0 ? terminalSide : out;
    if (terminal_ >= 0) ::setsid();  // away from the test's own terminal, if it has one
    ::dup2(target, STDOUT_FILENO);
    ::dup2(target, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) _exit(127);
    // The test runner may have signals blocked or ignored; the child starts clean.
    resetSignalsInChild();
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  if (output == Output::Pipe) {
    ::close(pipeEnds[1]);
    pipeOpen_ = true;
    terminalReader_ = std::thread([this, reader = pipeEnds[0], out] {
      char buf[4096];
      while (pipeOpen_) {
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(reader);
      ::close(out);
    });
  } else if (terminalSide >= 0) {
    ::close(terminalSide);
    // Copies until the program (and all that share its terminal) has gone: the
    // master side then reads EIO.
    terminalReader_ = std::thread([master = terminal_, out] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(out);
    });
  } else {
    ::close(out);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  pipeOpen_ = false;
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitExit(kWait);
  }
  if (terminalReader_.joinable()) terminalReader_.join();
  if (terminal_ >= 0) ::close(terminal_);
}

std::string Process::output() const { return readFile(outputPath_); }

int Process::countOutput(const std::string& text) const {
  const std::string all = output();
  int n = 0;
  for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            int count) const {
  return eventually([&] { return countOutput(text) >= count; }, timeout);
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

void Process::closeOutputPipe() {
  pipeOpen_ = false;
  if (terminalReader_.joinable()) terminalReader_.join();
}

void Process::terminate() {
  signal(SIGTERM);
  if (!waitExit()) signal(SIGKILL);
}

void resetSignalsInChild() {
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

bool Process::catchesSignal(int sig) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (sig - 1)) & 1;
    }
  }
  return false;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What the program wrote to its terminal is all in the file once the copy ends.
      if (terminalReader_.joinable()) terminalReader_.join();
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  return !waitExit(0ms).has_value();
}

std::unique_ptr<Process> startProxy(const TempDir& dir, const std::string& yaml) {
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
    net::IoResult r = net::readSome(socket.fd(), buf, sizeof buf);
    if (!r.ok() || r.bytes == 0) return true;
  }
}

}  // namespace orlim::test
