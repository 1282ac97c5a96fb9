#include "base/fatal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace orlim {
namespace {

// Standard error pointed at a pipe for the life of the object. The pipe is
// filled up at once, so that a write to standard error waits, until drain()
// starts reading it. The original descriptor comes back at the end.
class StderrPipe {
 public:
  StderrPipe() {
    saved_ = ::dup(STDERR_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    ::fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
    while (::write(STDERR_FILENO, "#", 1) == 1) ++filler_;
    ::fcntl(STDERR_FILENO, F_SETFL, 0);
  }
  ~StderrPipe() { restore(); }

  void drain() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  // Puts standard error back and returns what the pipe carried after the filler.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end
      ::close(saved_);
      saved_ = -1;
      if (!reader_.joinable()) drain();
      reader_.join();
      ::close(readEnd_);
    }
    EXPECT_EQ(received_.substr(0, filler_), std::string(filler_, '#'));
    return received_.substr(std::min(filler_, received_.size()));
  }

 private:
  int saved_ = -1;
  int readEnd_ = -1;
  std::size_t filler_ = 0;
  std::string received_;
  std::thread reader_;
};

std::atomic<int> signalsSeen{0};
void onSignal(int) { ++signalsSeen; }

// A write that a signal interrupts returns early: with EINTR while it waits
// for room in the pipe, or with the bytes it moved so far. Neither may cost a
// byte of the text, nor end the write.
TEST(WriteStderr, EveryByteGetsThroughWritesThatSignalsInterrupt) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the write returns to its caller
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + ' ';
  StderrPipe pipe;
  std::atomic<bool> done{false};
  int result = -1;
  std::thread writer([&] {
    result = writeStderr(text);
    done = true;
  });
  // The writer waits in its first write, the pipe being full: interrupt it
  // there a few times, then go on interrupting while the pipe drains.
  const pthread_t target = writer.native_handle();
  auto interrupt = [&] {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::yield();
  };
  while (!done && signalsSeen < 20) interrupt();
  pipe.drain();
  while (!done) interrupt();
  writer.join();
  const std::string received = pipe.restore();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text) << "the text arrived altered";
}

TEST(WriteStderr, AFailedWriteGivesItsErrno) {
  const int saved = ::dup(STDERR_FILENO);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, STDERR_FILENO);
  const int err = writeStderr("lost\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(full);
  EXPECT_EQ(err, ENOSPC);
  EXPECT_TRUE(stderrUsable()) << "a full disk may free up: not gone for good";
}

// A reader that has gone (a log collector restarted, `| head`): the write
// fails with EPIPE, which is no failure to report, and standard error is left
// alone from then on even when something reads it again. In a child of its
// own, since the process's standard error stays unused.
TEST(WriteStderrDeathTest, AReaderThatHasGoneEndsTheWritesThereForGood) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int gone[2];
        int later[2];
        if (::pipe(gone) != 0 || ::pipe(later) != 0) std::_Exit(10);
        ::close(gone[0]);
        ::dup2(gone[1], STDERR_FILENO);
        if (writeStderr("lost\n") != 0 || stderrUsable()) std::_Exit(11);
        ::dup2(later[1], STDERR_FILENO);
        if (writeStderr("not written\n") != 0) std::_Exit(12);
        ::fcntl(later[0], F_SETFL, O_NONBLOCK);
        char c;
        std::_Exit(::read(later[0], &c, 1) == -1 && errno == EAGAIN ? 0 : 13);
      },
      testing::ExitedWithCode(0), "");
}

// The texts that end the process: exactly these bytes, and the status.
TEST(FailProcessDeathTest, WritesTheLineAndEndsWithItsStatus) {
  EXPECT_EXIT(failProcess("listen tcp :1: address already in use"), testing::ExitedWithCode(2),
              "^listen tcp :1: address already in use\n$");
  EXPECT_EXIT(failProcessDated("mkdir /x: permission denied"), testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "mkdir /x: permission denied\n$");
  EXPECT_EXIT(exitWithText(0, "Usage of x:\n"), testing::ExitedWithCode(0), "^Usage of x:\n$");
}

}  // namespace
}  // namespace orlim
