#pragma once
// The test process as /proc shows it: how many descriptors it holds open and
// how many threads it runs, to tell whether what a test started has ended.

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orlim::test {

inline int entriesOf(const char* folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Descriptors open in this process, counted by name only.
inline int openDescriptors() { return entriesOf("/proc/self/fd"); }

// Threads of this process, the main thread included. A thread that has been
// joined may still be listed for a moment: wait for the count, do not take it once.
inline int runningThreads() { return entriesOf("/proc/self/task"); }

// True while a thread of this process sleeps inside send(2), waiting for room
// in a socket's buffer: a writer held by a peer that reads nothing. (A thread
// that is merely preempted in a send is not asleep.)
inline bool aThreadWaitsForRoomInSend() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    if (!(syscall >> number) || number != SYS_sendto) continue;
    std::ifstream statFile(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    const std::size_t afterName = stat.rfind(')');
    if (afterName != std::string::npos && stat.compare(afterName, 3, ") S") == 0) return true;
  }
  return false;
}

}  // namespace orlim::test
