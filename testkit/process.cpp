#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/net.h"

extern char** environ;

namespace orlim::kit {
namespace {

using namespace std::chrono_literals;

// The pids of running programs, for the clean-up handler. Slots are claimed
// and released with atomics, so the handler never sees a half-written entry.
std::array<std::atomic<pid_t>, 64> livePrograms{};
std::atomic<bool> interruptSeen{false};

void registerProgram(pid_t pid) {
  for (auto& slot : livePrograms) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void unregisterProgram(pid_t pid) {
  for (auto& slot : livePrograms) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// The first signal kills every program at once (they are reaped by their
// handles) and lets the tool unwind, which removes its files; a second one
// ends the tool on the spot. Only async-signal-safe calls here.
void onInterrupt(int) {
  if (interruptSeen.exchange(true)) ::_exit(130);
  for (auto& slot : livePrograms) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

// The environment of the program: this process's, with the launch's changes.
std::vector<std::string> environmentOf(const Launch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [key, value] : launch.environment) changed = changed || key == name;
    if (!changed) env.push_back(entry);
  }
  for (const auto& [key, value] : launch.environment) {
    if (value.empty()) continue;
    std::string entry = key;
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void failInChild(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execInChild(const Launch& launch, int target, bool terminal, pid_t parent,
                              const rlimit& limit, char* const* argv, char* const* envp) {
  if (launch.dieWithStarter) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  if (terminal) {
    ::setsid();  // away from the caller's own terminal, if it has one
  } else {
    ::setpgid(0, 0);
  }
  ::dup2(target, STDOUT_FILENO);
  ::dup2(target, STDERR_FILENO);
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  // The caller's own sockets are no business of the program's: a client
  // socket that it still held would not close when the caller closes it.
  ::close_range(3, ~0U, 0);
  if (!launch.workDir.empty() && ::chdir(launch.workDir.c_str()) != 0)
    failInChild("chdir failed\n");
  if (launch.openFiles && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    failInChild("setrlimit failed\n");
  }
  // The caller may have signals blocked or ignored; the program starts clean.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
  ::execve(argv[0], argv, envp);
  failInChild("exec failed\n");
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

Process::Process(const Launch& launch) : name_(launch.program.filename().string()) {
  if (::access(launch.program.c_str(), X_OK) != 0) {
    throw std::runtime_error(launch.program.string() + ": " + net::errorText(errno));
  }
  if (launch.outputFile.empty()) {
    dir_ = std::make_unique<TempDir>();
    outputPath_ = dir_->path() / "output.txt";
  } else {
    outputPath_ = launch.outputFile;
  }
  const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    throw std::runtime_error("cannot create " + outputPath_.string() + ": " +
                             net::errorText(errno));
  }
  // The program's side of a terminal or a pipe; -1 for a file.
  int programSide = -1;
  int ourSide = -1;
  if (launch.output == Output::Terminal) {
    // Raw mode: no line-feed translation, so the bytes arrive as written.
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&terminal_, &programSide, nullptr, &raw, nullptr) != 0) {
      ::close(out);
      throw std::runtime_error("openpty failed");
    }
    // Neither side may leak into programs that others start meanwhile.
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    ::fcntl(programSide, F_SETFD, FD_CLOEXEC);
    ourSide = terminal_;
  } else if (launch.output == Output::Pipe) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ::close(out);
      throw std::runtime_error("pipe failed");
    }
    ourSide = ends[0];
    programSide = ends[1];
  }
  // Everything the program needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed, and other threads run.
  std::vector<std::string> args = {launch.program.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = pointersTo(args);
  std::vector<std::string> env = environmentOf(launch);
  std::vector<char*> envp = pointersTo(env);
  rlimit limit{};
  if (launch.openFiles) limit.rlim_cur = limit.rlim_max = *launch.openFiles;
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    execInChild(launch, programSide >= 0 ? programSide : out, launch.output == Output::Terminal,
                parent, limit, argv.data(), envp.data());
  }
  if (pid_ < 0) {
    const int err = errno;
    ::close(out);
    if (programSide >= 0) ::close(programSide);
    if (ourSide >= 0 && ourSide != terminal_) ::close(ourSide);
    throw std::runtime_error("fork: " + net::errorText(err));
  }
  // Also here, so that the group exists before the program can be signalled.
  if (launch.output != Output::Terminal) ::setpgid(pid_, pid_);
  registerProgram(pid_);
  if (interrupted()) ::kill(-pid_, SIGKILL);  // the handler ran before it was registered
  if (programSide >= 0) ::close(programSide);
  if (ourSide >= 0) {
    startCopy(ourSide, out, launch.output);
  } else {
    ::close(out);
  }
}

std::unique_ptr<Process> Process::start(const Launch& launch, std::string& error) {
  try {
    return std::make_unique<Process>(launch);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

void Process::startCopy(int from, int to, Output output) {
  copyDone_ = false;
  if (output == Output::Pipe) {
    pipeOpen_ = true;
    copier_ = std::thread([this, from, to] {
      char buf[4096];
      while (pipeOpen_) {
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(from);
      ::close(to);
      copyDone_ = true;
    });
    return;
  }
  // Copies until the program (and all that share its terminal) has gone: the
  // master side then reads EIO.
  copier_ = std::thread([this, from, to] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(to);
    copyDone_ = true;
  });
}

Process::~Process() {
  pipeOpen_ = false;
  kill();
  if (copier_.joinable()) copier_.join();
  if (terminal_ >= 0) ::close(terminal_);
}

void Process::reap() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) status = SIGKILL;  // not ours to reap any more: counted as killed
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  unregisterProgram(pid_);
  // What the program wrote to its terminal is all in the file once the copy
  // ends, which it does now that the whole group has gone.
  if (copier_.joinable()) copier_.join();
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  // Looks without reaping: the group is cleared before the pid is let go.
  if (!ended()) return true;
  reap();
  return false;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

std::optional<int> Process::stop(std::chrono::milliseconds grace) {
  if (running()) ::kill(-pid_, SIGTERM);
  if (auto status = waitExit(grace)) return status;
  kill();
  return std::nullopt;
}

void Process::kill() {
  if (status_ || pid_ <= 0) return;
  reap();
}

void Process::signal(int sig) const {
  if (status_) return;  // its pid may name another process by now
  ::kill(-pid_, sig);
}

void Process::closeOutputPipe() {
  pipeOpen_ = false;
  if (copier_.joinable()) copier_.join();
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

std::string Process::output() const { return readFile(outputPath_); }

int Process::countOutput(const std::string& text) const {
  const std::string all = output();
  int count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool Process::ended() const {
  if (status_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            int count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (countOutput(text) >= count) return true;
    if (interrupted() || std::chrono::steady_clock::now() >= deadline) return false;
    // Once it has ended and the copy of its terminal or pipe is over, its
    // output is whole: nothing more will come.
    if (ended() && copyDone_) return countOutput(text) >= count;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Process::outputTail(std::size_t lines) const {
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

}  // namespace orlim::kit
