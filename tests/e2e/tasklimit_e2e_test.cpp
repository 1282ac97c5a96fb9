// The relay under a limit of tasks (as systemd's TasksMax sets one): a start
// that cannot make its tasks ends with a line that says so, and a control
// client that cannot be served is refused while the relay goes on.
//
// The limit is the real user's RLIMIT_NPROC, which counts every task of that
// user: the relay runs as a user of each test's own, with no other task, whom
// root's exemption from the limit does not cover.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"

namespace orlim::test {
namespace {

// Tasks (threads of every process) whose real user is `uid`.
int tasksOf(uid_t uid) {
  int count = 0;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code taskError;
    for (const auto& task :
         std::filesystem::directory_iterator(process.path() / "task", taskError)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
          if (std::stoul(line.substr(4)) == uid) ++count;
          break;
        }
      }
    }
  }
  return count;
}

class TaskLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the relay as a user of its own";
    if (!std::filesystem::exists("/usr/bin/setpriv") ||
        !std::filesystem::exists("/usr/bin/prlimit")) {
      GTEST_SKIP() << "setpriv or prlimit is missing";
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  }

  // Starts the relay as `uid`, with at most `limit` tasks for that user when given.
  std::unique_ptr<Process> startAs(uid_t uid, const std::string& yaml,
                                   const std::string& limit = {}) {
    const auto config = dir.write("config.yaml", yaml);
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid),
                                     "--clear-groups",
                                     proxyPath().string(),
                                     "-config",
                                     config.string()};
    if (limit.empty()) return std::make_unique<Process>("/usr/bin/setpriv", args, dir.path());
    args.insert(args.begin(), {"--nproc=" + limit, "/usr/bin/setpriv"});
    return std::make_unique<Process>("/usr/bin/prlimit", args, dir.path());
  }

  RelayConfig config() const {
    return {.radar = radar.address(),
            .connectTimeout = "100",
            .control = loopback(controlPort),
            .broadcasts = {{{loopback(freePort()), {"*"}}}},
            .dumpFolder = (dir / "dumps").string(),
            .http = loopback(freePort()),
            .logLevel = "info"};
  }

  TempDir dir;
  Listener radar;
  const int controlPort = freePort();
};

TEST_F(TaskLimit, AStartWithoutItsTasksEndsWithAClearLine) {
  // The relay's own first task and one more.
  constexpr uid_t kUser = 64901;
  auto proxy = startAs(kUser, config().yaml(), std::to_string(tasksOf(kUser) + 2));
  EXPECT_EQ(proxy->waitExit(), 2) << proxy->output();
  EXPECT_NE(proxy->output().find("Cannot make a task for "), std::string::npos) << proxy->output();
  EXPECT_NE(proxy->output().find("TasksMax"), std::string::npos) << proxy->output();
  EXPECT_EQ(proxy->output().find("terminate called"), std::string::npos) << proxy->output();
}

TEST_F(TaskLimit, AControlClientWithoutATaskIsRefusedAndTheRelayGoesOn) {
  const std::string broadcast = loopback(freePort());
  RelayConfig relay = config();
  relay.broadcasts = {{{broadcast, {"*"}}}};
  // A first run tells how many tasks the relay has once it is up; the second
  // runs with no task to spare beyond them.
  constexpr uid_t kUser = 64902;
  int tasks = 0;
  {
    auto proxy = startAs(kUser, relay.yaml());
    net::Socket link = radar.accept();
    ASSERT_TRUE(link) << proxy->output();
    ASSERT_TRUE(proxy->waitForOutput("Connection established")) << proxy->output();
    tasks = static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(proxy->pid()) + "/task"),
        std::filesystem::directory_iterator()));
    proxy->signal(SIGTERM);
    ASSERT_EQ(proxy->waitExit(), 0) << proxy->output();
  }
  auto proxy = startAs(kUser, relay.yaml(), std::to_string(tasksOf(kUser) + tasks));
  net::Socket link = radar.accept();
  ASSERT_TRUE(link) << proxy->output();
  ASSERT_TRUE(proxy->waitForOutput("Connection established")) << proxy->output();
  net::Socket listener = connectWithRetry(portOf(broadcast));
  ASSERT_TRUE(listener);
  ASSERT_TRUE(proxy->waitForOutput("Connected to broadcast server from")) << proxy->output();

  for (int round = 1; round <= 2; ++round) {
    net::Socket refused = connectWithRetry(controlPort);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(
        proxy->waitForOutput("no task to serve it: resource temporarily unavailable", kWait, round))
        << proxy->output();
    EXPECT_TRUE(closedByPeer(refused));
  }
  // The relay goes on: frames still reach the broadcast client, and it stops in order.
  ASSERT_TRUE(sendFrame(link, frame(136, {7, 7})));
  const std::optional<TcpMessage> relayed = readFrame(listener);
  ASSERT_TRUE(relayed) << proxy->output();
  EXPECT_EQ(bytesOf(*relayed), bytesOf(frame(136, {7, 7})));
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0) << proxy->output();
}

}  // namespace
}  // namespace orlim::test
