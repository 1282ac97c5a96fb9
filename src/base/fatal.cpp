#include "base/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace orlim {

namespace {

// Set once standard error has failed in a way that no later write can mend:
// its reader has gone (a log collector restarted, `| head`), or the descriptor
// is closed. From then on the log goes on without it (to syslog, when set).
std::atomic<bool> stderrGone{false};

bool failsForGood(int err) {
  return err == EPIPE || err == EBADF || err == ECONNRESET || err == ENOTCONN;
}

}  // namespace

bool stderrUsable() { return !stderrGone.load(std::memory_order_relaxed); }

int writeStderr(std::string_view text) {
  if (!stderrUsable()) return 0;
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && failsForGood(errno)) {
      stderrGone.store(true, std::memory_order_relaxed);
      return 0;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason: give up rather than spin
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string noTaskText(std::string_view what, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format(
      "Cannot make a task for {}: {}; the system's limit of tasks for the service (TasksMax, "
      "ulimit -u) is too low",
      what, reason);
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void exitWithText(int status, std::string_view text) {
  (void)writeStderr(text);  // the process ends either way
  exitProcess(status);
}

void failProcess(std::string_view text) { exitWithText(2, fmt::format("{}\n", text)); }

void failProcessDated(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  exitWithText(2, fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text));
}

}  // namespace orlim
