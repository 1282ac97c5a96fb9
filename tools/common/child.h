#pragma once
// The programs that a tool (the benchmark, the soak) starts: the relay, the
// simulator, ncat.
//
// Every child leads a process group of its own, and signals go to the whole
// group: a program run under a wrapper (a profiler, say) gets them too, and
// whatever a child leaves behind when it ends is killed. Every child is killed
// and reaped when its handle goes, when the tool ends on an error, and on
// SIGINT or SIGTERM (a handler kills every group that is still registered).
// Each child also gets SIGKILL from the kernel when the tool itself dies, and
// inherits no descriptor but its standard input, output and error.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orlim::tools {

// Installs the SIGINT/SIGTERM/SIGHUP handler: the first signal kills every
// running child and makes interrupted() true, so that every wait gives up and
// the tool unwinds; a second signal ends it at once.
void installCleanupHandler();
bool interrupted();

class Child {
 public:
  // Starts `program` with `args`; standard output and standard error go to
  // `logFile`. With `openFiles`, the child's limit of open descriptors (soft
  // and hard alike) is set to it before the program runs. Returns nothing and
  // sets `error` when the start fails.
  static std::unique_ptr<Child> start(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const std::filesystem::path& logFile, std::string& error,
                                      std::optional<unsigned long> openFiles = std::nullopt);
  ~Child();  // kills and reaps the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  bool running();
  // Waits for the exit: the exit status, or 128 + signal; nothing on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // SIGTERM to the group, then SIGKILL if the child has not ended within
  // `grace`. Returns the status.
  std::optional<int> stop(std::chrono::milliseconds grace);
  // SIGKILL to the group, and reaps the child.
  void kill();

  // Everything the child wrote so far.
  std::string output() const;
  int countOutput(const std::string& text) const;
  // Polls the output until `text` occurs `count` times; false on timeout, on
  // the child's exit or on an interrupt.
  bool waitForOutput(const std::string& text, int count, std::chrono::milliseconds timeout);
  // The last lines of the output, for an error message.
  std::string outputTail(std::size_t lines = 8) const;

 private:
  Child(pid_t pid, std::string name, std::filesystem::path logFile)
      : pid_(pid), name_(std::move(name)), logFile_(std::move(logFile)) {}
  // The child has ended (or been killed): kills what is left of its group,
  // then reaps it. Until then its pid cannot name another group.
  void reap();

  pid_t pid_;
  std::string name_;
  std::filesystem::path logFile_;
  std::optional<int> status_;
};

// CPU seconds (user + system) that a process has used so far, from /proc/PID/stat.
std::optional<double> cpuSeconds(pid_t pid);
// Peak resident set size (VmHWM) in KiB, from /proc/PID/status.
std::optional<long> peakRssKiB(pid_t pid);
// Resident set size now (VmRSS) in KiB, from /proc/PID/status.
std::optional<long> rssKiB(pid_t pid);
// The descriptors a process holds open: the entries of /proc/PID/fd.
std::optional<int> openDescriptors(pid_t pid);

}  // namespace orlim::tools
