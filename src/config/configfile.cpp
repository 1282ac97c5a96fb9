#include "config/configfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/net.h"

namespace orlim {
namespace {

// What a path that cannot hold a configuration is; empty for a file or a pipe.
std::string unfitKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return {};
}

std::string tooLong(const std::string& path) {
  return path + ": longer than 16 MiB, not a configuration file";
}

}  // namespace

void ConfigFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ConfigFile::read(const std::string& path, std::string& text, std::string& error,
                      const std::function<bool()>& interrupted) {
  // Looked at before the open: opening a device may already do something.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (const std::string kind = unfitKind(st); !kind.empty()) {
      error = path + ": " + kind + ", not a configuration file";
      return false;
    }
  }
  // Not blocking: the open of a named pipe would otherwise wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error = "open " + path + ": " + net::errorText(errno);
    return false;
  }
  if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) {
    return readPipe(path, text, error, interrupted);
  }
  if (::fstat(fd_, &st) == 0 && st.st_size > static_cast<off_t>(kMaxConfigurationBytes)) {
    error = tooLong(path);
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // a read error is ignored: what came before it is decoded
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigurationBytes) {
      error = tooLong(path);
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// A pipe is read until its writer closes it, for at most the pipe wait in all.
bool ConfigFile::readPipe(const std::string& path, std::string& text, std::string& error,
                          const std::function<bool()>& interrupted) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kConfigurationPipeWait;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      if (text.size() + static_cast<std::size_t>(n) > kMaxConfigurationBytes) {
        error = tooLong(path);
        return false;
      }
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return true;  // as for a file: what came is decoded
    // The end, once something has come. Before that, a named pipe that nobody
    // has opened for writing yet reads as ended too: wait for its writer.
    if (n == 0 && !text.empty()) return true;
    if (interrupted()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = path + (text.empty() ? ": nothing came from the pipe within 5s"
                                   : ": the pipe did not end within 5s");
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    // In short steps: a writer that comes after an end read as above does not
    // wake the poll, and a termination signal is looked for between steps.
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

}  // namespace orlim
