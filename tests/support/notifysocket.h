#pragma once
// The service manager's side of the notification protocol: a datagram socket
// whose path a started program finds in NOTIFY_SOCKET, and a program started
// with that environment and its standard error in a pipe that the test reads,
// or leaves full to hold the program's next log line.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "e2e.h"

namespace orlim::test {

class NotifySocket {
 public:
  // Binds a socket in `dir`.
  explicit NotifySocket(const TempDir& dir);
  const std::string& path() const { return path_; }
  // The next message, or nothing when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kWait);
  // Receives until a message that begins with `prefix`; every message taken
  // meanwhile goes to `skipped` if given. Nothing on timeout.
  std::optional<std::string> waitFor(const std::string& prefix,
                                     std::vector<std::string>* skipped = nullptr,
                                     std::chrono::milliseconds timeout = kWait);

 private:
  std::string path_;
  net::Socket socket_;
};

// A program started with extra environment variables, its standard error
// (and output) in a pipe of one page.
class PipedProcess {
 public:
  PipedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environment);
  ~PipedProcess();  // kills and reaps the process if it still runs
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads what the pipe holds into the output (the filler left out), until
  // `text` is in it; false on timeout.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = kWait);
  const std::string& output() const { return output_; }
  // Fills the pipe to the last byte without reading it: the program's next
  // write to standard error blocks until the test reads again.
  void fillPipe();
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kWait);
  void signal(int sig) const;

 private:
  // False when nothing came within `wait`.
  bool readAvailable(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int readEnd_ = -1;
  int filler_ = -1;  // a write end of its own, non-blocking, for fillPipe
  std::string output_;
};

}  // namespace orlim::test
