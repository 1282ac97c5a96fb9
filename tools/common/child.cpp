#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/net.h"

namespace orlim::tools {
namespace {

using namespace std::chrono_literals;

// The pids of running children, for the signal handler. Slots are claimed and
// released with atomics, so the handler never sees a half-written entry.
std::array<std::atomic<pid_t>, 64> liveChildren{};
std::atomic<bool> interruptSeen{false};

void registerChild(pid_t pid) {
  for (auto& slot : liveChildren) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void unregisterChild(pid_t pid) {
  for (auto& slot : liveChildren) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// The first signal kills every child at once (they are reaped by their
// handles) and lets the tool unwind, which removes its files; a second one
// ends the tool on the spot. Only async-signal-safe calls here.
void onInterrupt(int) {
  if (interruptSeen.exchange(true)) ::_exit(130);
  for (auto& slot : liveChildren) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

}  // namespace

void installCleanupHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool interrupted() { return interruptSeen.load(); }

std::unique_ptr<Child> Child::start(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& logFile, std::string& error,
                                    std::optional<unsigned long> openFiles) {
  if (::access(program.c_str(), X_OK) != 0) {
    error = program.string() + ": " + net::errorText(errno);
    return nullptr;
  }
  int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    error = "cannot create " + logFile.string() + ": " + net::errorText(errno);
    return nullptr;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed, and other threads are running.
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();
  rlimit limit{};
  if (openFiles) limit.rlim_cur = limit.rlim_max = *openFiles;

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = "fork: " + net::errorText(errno);
    ::close(out);
    if (devnull >= 0) ::close(devnull);
    return nullptr;
  }
  if (pid == 0) {
    // Dies with the tool, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // The tool's own sockets are no business of the child's: a client socket
    // that the child still held would not close when the tool closes it.
    ::close_range(3, ~0U, 0);
    if (openFiles && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      static const char text[] = "setrlimit failed\n";
      ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
      (void)ignored;
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(cargv[0], cargv.data());
    static const char text[] = "exec failed\n";
    ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    ::_exit(127);
  }
  // Also here, so that the group exists before the child can be signalled.
  ::setpgid(pid, pid);
  ::close(out);
  if (devnull >= 0) ::close(devnull);
  registerChild(pid);
  if (interrupted()) ::kill(-pid, SIGKILL);  // the handler ran before it was registered
  return std::unique_ptr<Child>(new Child(pid, program.filename().string(), logFile));
}

Child::~Child() { kill(); }

void Child::reap() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) status = SIGKILL;  // not ours to reap any more: counted as killed
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  unregisterChild(pid_);
}

bool Child::running() {
  if (status_) return false;
  // Looks without reaping: the group is cleared before the pid is let go.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    reap();
    return false;
  }
  return true;
}

std::optional<int> Child::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::optional<int> Child::stop(std::chrono::milliseconds grace) {
  if (running()) ::kill(-pid_, SIGTERM);
  if (auto status = waitExit(grace)) return status;
  kill();
  return std::nullopt;
}

void Child::kill() {
  if (status_) return;
  reap();
}

std::string Child::output() const {
  std::ifstream in(logFile_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Child::countOutput(const std::string& text) const {
  const std::string all = output();
  int count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool Child::waitForOutput(const std::string& text, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (countOutput(text) >= count) return true;
    if (!running() || interrupted() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Child::outputTail(std::size_t lines) const {
  const std::string all = output();
  std::size_t at = all.size();
  if (at > 0 && all[at - 1] == '\n') --at;
  for (std::size_t n = 0; n < lines && at > 0; ++n) {
    at = all.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
  }
  return all.substr(at == 0 ? 0 : at + 1);
}

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: count fields
  // from the last closing parenthesis. utime and stime are fields 14 and 15.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

namespace {

std::optional<long> statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> peakRssKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

std::optional<long> rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

std::optional<int> openDescriptors(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

}  // namespace orlim::tools
