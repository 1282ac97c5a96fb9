/*
 * Receives service notifications on a Unix datagram socket, and runs a program whose standard
 * output and error go into a one-page pipe. The test empties that pipe in waitForOutput and
 * waitExit, which both read through readAvailable and collect the text in output_. To hold the
 * program at its next write, fillPipe stuffs the same pipe with filler through a second,
 * non-blocking descriptor; later reads make room again and drop the filler.
 */
#include "notifysocket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orlim::test {

namespace {

// The filler is NUL bytes, which no log line holds.
constexpr char kFiller = '\0';

// True when `fd` has something to read within `timeout`.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  // A signal handler can interrupt poll, which says nothing about the descriptor, so the question
  // is asked again.
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  // Hang-up and error events count as well, since poll reports them unasked; the read that follows
  // tells them from data.
  return r > 0;
}

}  // namespace

NotifySocket::NotifySocket(const TempDir& dir) : path_((dir / "notify").string()) {
  socket_ = net::Socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so the path must be shorter than the array: of
  // 108 bytes, 107 are left for characters.
  if (!socket_ || path_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("no notification socket at " + path_);
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
  }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
  if (!readable(socket_.fd(), timeout)) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  std::string message(buf, static_cast<std::size_t>(n));
  // One state a datagram here; a trailing line feed is not part of it.
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::optional<std::string> NotifySocket::waitFor(const std::string& prefix,
                                                 std::vector<std::string>* skipped,
                                                 std::chrono::milliseconds timeout) {
  // One deadline covers the whole search. Each receive gets just the time that is left, so a run
  // of other messages cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> message = receive(left);
    if (!message) return std::nullopt;
    if (message->rfind(prefix, 0) == 0) return message;
    if (skipped) skipped->push_back(std::move(*message));
  }
}

PipedProcess::PipedProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  int ends[2];
  // Close-on-exec keeps these two descriptors out of the started program. The copies that dup2
  // makes in the child lack the flag, so they survive execve as its standard output and error.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  readEnd_ = ends[0];
  // One page: a few lines of filler hold the program's next line.
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  // A write end of the test's own: O_NONBLOCK on a shared one would make the
  // program's writes fail rather than block.
  filler_ = ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler_ < 0) throw std::runtime_error("cannot open the pipe a second time");

  // Everything the child needs is made before the fork.
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited variable that the caller sets is left out, so the name does not appear twice.
    // The equals sign is part of the comparison: setting PATH drops "PATH=/bin" but keeps
    // "PATHS=x".
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const auto& kv) {
      return entry.rfind(kv.first + "=", 0) == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    resetSignalsInChild();
    ::execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails. The code 127 is the one shells use for a command not found,
    // and _exit skips the exit handlers and stream buffers that the fork copied from the test.
    _exit(127);
  }
  ::close(ends[1]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

PipedProcess::~PipedProcess() {
  // Once waitExit has stored a status the process is reaped and its number may be in use again, so
  // it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (filler_ >= 0) ::close(filler_);
  if (readEnd_ >= 0) ::close(readEnd_);
}

// Does a single read of at most 4096 bytes. True means that bytes were taken from the pipe, even
// if they were all filler and output_ did not grow.
bool PipedProcess::readAvailable(std::chrono::milliseconds wait) {
  if (!readable(readEnd_, wait)) return false;
  char buf[4096];
  const ssize_t n = ::read(readEnd_, buf, sizeof buf);
  if (n <= 0) return false;
  std::copy_if(buf, buf + n, std::back_inserter(output_), [](char c) { return c != kFiller; });
  return true;
}

bool PipedProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers everything collected so far, so text that came during an earlier wait
  // matches at once, without a read. Reading in slices of 50 ms lets the deadline be checked in
  // between.
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    readAvailable(50ms);
  }
  return true;
}

void PipedProcess::fillPipe() {
  const std::string block(4096, kFiller);
  // Large writes first, then single bytes into what is left of the last page.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      // A pipe write of up to 4096 bytes is all or nothing on Linux. With 100 bytes already in the
      // page the block fails with EAGAIN, and the second pass adds 3996 single bytes before it
      // fails too.
      const ssize_t n = ::write(filler_, block.data(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
}

std::optional<int> PipedProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    readAvailable(0ms);  // a program that writes to a full pipe cannot end
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137, while a plain
      // exit with 3 gives 3.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The program's last lines can still be in the pipe after it has ended, so they are
      // collected before returning.
      while (readAvailable(0ms)) {
      }
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void PipedProcess::signal(int sig) const { ::kill(pid_, sig); }

}  // namespace orlim::test
