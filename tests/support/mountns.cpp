/*
 * Runs a test body on a thread that has left the host's mount namespace, and makes the mounts such
 * a body may need. The two mount helpers act on the calling thread's namespace, so they belong
 * inside the body. A failing system call ends up as errno text in `why`.
 */
#include "mountns.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orlim::test {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool runInPrivateMounts(std::string& why, const std::function<void()>& body) {
  bool ran = false;
  // A namespace of the thread alone: the test's other threads keep the host's view.
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = failure("unshare(CLONE_NEWNS)");
      return;
    }
    // A new mount namespace copies the propagation types of the old one, so without this recursive
    // change a mount made by the body could still spread through a shared mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = failure("mount --make-rprivate /");
      return;
    }
    ran = true;
    body();
  });
  thread.join();
  return ran;
}

bool mountTmpfs(const std::string& folder, std::uint64_t bytes, std::string& why) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("orlim-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = failure("mount tmpfs on " + folder);
    return false;
  }
  return true;
}

bool bindFile(const std::string& source, const std::string& target, std::string& why) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why = failure("mount --bind " + source + " " + target);
    return false;
  }
  return true;
}

}  // namespace orlim::test
