#pragma once
// The programs that tests and tools start: the relay, the simulator, ncat,
// nats-server.
//
// Every program leads a process group of its own (a session of its own on a
// terminal), and signals go to the whole group: a program run under a wrapper
// (a profiler, say) gets them too, and whatever it leaves behind when it ends
// is killed. A program is killed and reaped when its handle goes, gets SIGKILL
// from the kernel when the process that started it dies, and inherits no
// descriptor but its standard input (/dev/null), output and error, with no
// signal blocked and the termination signals at their defaults. A tool that
// installs the clean-up handler also has every program killed on SIGINT,
// SIGTERM or SIGHUP.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/tempdir.h"

namespace orlim::kit {

// Where a program's standard output and standard error go.
enum class Output {
  File,      // a file
  Terminal,  // a pseudo-terminal in raw mode (bytes pass unchanged), copied to a file
  Pipe,      // a pipe, copied to a file until Process::closeOutputPipe()
};

// How a program is started.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args{};
  std::filesystem::path workDir{};     // empty: the current folder
  std::filesystem::path outputFile{};  // empty: a file in a folder of the process's own
  Output output = Output::File;
  // The program's limit of open descriptors (soft and hard alike); none: inherited.
  std::optional<unsigned long> openFiles{};
  // Set in the program's environment; an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> environment{};
  // SIGKILL to the program when the thread that started it ends (a tool's
  // programs die with the tool, however it ends).
  bool dieWithStarter = false;
};

class Process {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit Process(const Launch& launch);
  // The same, for a caller that does not throw: nothing, and `error` set,
  // when the start fails.
  static std::unique_ptr<Process> start(const Launch& launch, std::string& error);
  ~Process();  // kills the group and reaps the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The program's file name.
  const std::string& name() const { return name_; }

  // Everything the program wrote so far.
  std::string output() const;
  // How often `text` occurs in the output.
  int countOutput(const std::string& text) const;
  // Waits until the output holds `text` `count` times; false on timeout, once
  // the program has ended without it, or on an interrupt of the tool.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     int count = 1) const;
  // The last lines of the output, for an error message.
  std::string outputTail(std::size_t lines = 8) const;

  // Sends `sig` to the program's group.
  void signal(int sig) const;
  // True once the program has a handler of its own for `sig` (as /proc shows
  // it): a signal sent earlier would take its default effect.
  bool catchesSignal(int sig) const;
  // Waits for the exit: the exit status, or 128 + signal; nothing on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM to the group, then SIGKILL if the program has not ended within
  // `grace`. Returns the status.
  std::optional<int> stop(std::chrono::milliseconds grace);
  // SIGKILL to the group, and reaps the program.
  void kill();
  // With Output::Pipe: the reader of the pipe goes away, as a log collector
  // that ends does; the program's later writes there fail with EPIPE.
  void closeOutputPipe();

 private:
  void startCopy(int from, int to, Output output);
  // Whether the program has ended, without reaping it.
  bool ended() const;
  // Kills what is left of the program's group, then reaps it: until then its
  // pid cannot name another group.
  void reap();

  pid_t pid_ = -1;
  std::string name_;
  std::optional<int> status_;
  std::unique_ptr<TempDir> dir_;  // holds the output file when the launch named none
  std::filesystem::path outputPath_;
  int terminal_ = -1;                  // the pseudo-terminal's master side, if any
  std::thread copier_;                 // copies the terminal's (or the pipe's) output to the file
  std::atomic<bool> pipeOpen_{false};  // Output::Pipe: the copy goes on while set
  std::atomic<bool> copyDone_{true};   // the copy has ended (or there is none)
};

// Installs the SIGINT/SIGTERM/SIGHUP handler of a tool: the first signal kills
// every running program and makes interrupted() true, so that every wait gives
// up and the tool unwinds; a second signal ends it at once.
void installCleanupHandler();
bool interrupted();

// CPU seconds (user + system) that a process has used so far, from /proc/PID/stat.
std::optional<double> cpuSeconds(pid_t pid);
// Peak resident set size (VmHWM) in KiB, from /proc/PID/status.
std::optional<long> peakRssKiB(pid_t pid);
// Resident set size now (VmRSS) in KiB, from /proc/PID/status.
std::optional<long> rssKiB(pid_t pid);
// The descriptors a process holds open: the entries of /proc/PID/fd.
std::optional<int> openDescriptors(pid_t pid);

}  // namespace orlim::kit
