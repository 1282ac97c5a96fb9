// The real binary's syslog forwarding, against a real rsyslogd of the test's
// own: what it forwards, and what it does when it cannot.

#include <signal.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "quiet_regex.h"
#include "rsyslog.h"
#include "running.h"

namespace orlim {
namespace {

using test::kRfc3339;
using test::kStamp;
using test::RelayConfig;
using test::SyslogConfig;
using test::SyslogDaemon;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the proxy against a syslog daemon of the fixture's own and compares what the daemon
// received with what the proxy wrote itself. Each test points a SyslogConfig at the daemon's
// socket or TCP address, brings the proxy to its end by a signal or a bad level, and then looks
// for the entry on both sides. Delivery is not tied to the proxy's exit, so daemon.waitFor must
// succeed before receivedWith is indexed. The last two tests take the daemon away, after the start
// or from the beginning, and expect the proxy to go on and still end with status 0.
TEST_F(SyslogDaemon, TheProxyForwardsEntriesAfterItsSetUp) {
  test::TempDir dir;
  const SyslogConfig syslog = {
      .enabled = "yes", .level = "134", .network = "unixgram", .host = daemon.socketPath()};
  auto running = test::startRunning(dir, {.logLevel = "info", .syslog = syslog});
  auto& p = running->proxy;
  p->signalWhenCaught(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  ASSERT_TRUE(daemon.waitFor("Shutting down the app"));
  // The tag is the program's invocation name; the text is the plain line.
  const std::string line = daemon.receivedWith("Shutting down the app")[0];
  // The path goes into a pattern, so its dots, pluses, slashes and dashes are escaped below:
  // "/a.b" becomes "\/a\.b". Other characters special to a pattern would not be.
  const std::string tag = test::proxyPath().string();
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex("134\\|<134>" + kStamp + " " +
                 std::regex_replace(tag, std::regex(R"([.+/-])"), R"(\$&)") +
                 "\\[\\d+\\]: time=\"" + kRfc3339 + "\" level=info msg=\"Shutting down the app\"")))
      << line;
  // Entries of the loading steps come before the set-up: never forwarded.
  EXPECT_TRUE(daemon.receivedWith("Loading configuration").empty());
  // The proxy did write the line itself, so its absence at the daemon comes from the order of the
  // steps.
  EXPECT_EQ(p->countOutput("Loading configuration"), 1);
}

TEST_F(SyslogDaemon, TheBadLevelPanicIsForwarded) {
  test::TempDir dir;
  const SyslogConfig syslog = {.enabled = "on",
                               .level = "134",
                               .network = "tcp",
                               .host = daemon.tcpAddress(),
                               .tag = "radar-relay"};
  auto p = test::startProxy(dir, RelayConfig{.logLevel = "chatty", .syslog = syslog}.yaml());
  EXPECT_EQ(p->waitExit(), 2);
  ASSERT_TRUE(daemon.waitFor("not a valid logLevel"));
  // A syslog priority is facility times 8 plus severity. The configured 134 is 16 * 8 + 6; the
  // panic arrives as 130, 16 * 8 + 2, so the facility is kept and the severity follows the entry's
  // level.
  EXPECT_THAT(
      daemon.receivedWith("not a valid logLevel")[0],
      ::testing::MatchesRegex("130\\|<130>.* radar-relay\\[[0-9]+\\]: time=.* level=panic .*"));
}

TEST_F(SyslogDaemon, ForwardedTextOfTheTerminalForm) {
  test::TempDir dir;
  const SyslogConfig syslog = {.enabled = "true",
                               .level = "8",
                               .network = "unixgram",
                               .host = daemon.socketPath(),
                               .tag = "t"};
  auto running =
      test::startRunning(dir, {.logLevel = "info", .syslog = syslog}, test::Output::Terminal);
  auto& p = running->proxy;
  p->signalWhenCaught(SIGINT);
  EXPECT_EQ(p->waitExit(), 0);
  ASSERT_TRUE(daemon.waitFor("Shutting down the app"));
  // The last digit of the seconds counter is left open, so a shutdown up to nine seconds after the
  // start still matches.
  EXPECT_THAT(daemon.receivedWith("Shutting down the app")[0],
              HasSubstr("]: \x1b[36mINFO\x1b[0m[000"));
}

TEST_F(SyslogDaemon, AHookThatFailsIsReportedAndTheEntryStillWritten) {
  test::TempDir dir;
  const SyslogConfig syslog = {
      .enabled = "true", .level = "134", .network = "unixgram", .host = daemon.socketPath()};
  auto running = test::startRunning(dir, {.logLevel = "info", .syslog = syslog});
  auto& p = running->proxy;
  // The daemon goes only after the proxy is up, so forwarding was set up and it is the later sends
  // that fail. It must be gone before the signal, whose entries are the ones examined.
  daemon.stop();
  p->signalWhenCaught(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  const std::string out = p->output();
  // Every entry after the daemon went: the report, then the entry itself.
  const auto hook = out.find("Failed to fire hook: ");
  ASSERT_NE(hook, std::string::npos) << out;
  const std::string after = out.substr(hook);
  EXPECT_THAT(after,
              ::testing::StartsWith("Failed to fire hook: dial unixgram " + daemon.socketPath() +
                                    ": no such file or directory\n"
                                    "time="));
  EXPECT_THAT(after, HasSubstr(" level=info msg=\"Shutting down the app\"\n"));
  // Counts over all lines from the first report on. Report, report, entry, entry passes; report,
  // entry, entry fails at the second entry, where 1 report stands against 2 entries.
  int reports = 0, entries = 0;
  for (std::size_t start = 0, end; (end = after.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = after.substr(start, end - start);
    if (line.starts_with("Failed to fire hook: ")) {
      ++reports;
    } else {
      ++entries;
      // Another task's entry may pass between a report and its entry, but no
      // entry comes before its own report.
      EXPECT_GE(reports, entries) << "an entry without its report: " << line;
    }
  }
  EXPECT_EQ(reports, entries);
}

TEST(SyslogUnavailable, TheStartGoesOnWithoutForwarding) {
  test::TempDir dir;
  const std::string gone = (dir / "no-daemon.sock").string();
  // Four set-ups that fail differently. UDP connects even when nobody listens, so there the
  // priority is at fault: 192 is above 191, the highest syslog has (23 * 8 + 7). The others name a
  // missing socket, a port without a listener and an unknown network.
  for (const SyslogConfig& syslog : std::vector<SyslogConfig>{
           {.enabled = "yes", .level = "192", .network = "udp", .host = "127.0.0.1:9"},
           {.enabled = "yes", .level = "134", .network = "unixgram", .host = gone},
           {.enabled = "yes", .network = "tcp", .host = test::loopback(test::freePort())},
           {.enabled = "yes", .network = "pigeon"}}) {
    auto running = test::startRunning(dir, {.logLevel = "info", .syslog = syslog});
    auto& p = running->proxy;
    p->signalWhenCaught(SIGTERM);
    EXPECT_EQ(p->waitExit(), 0);
    const std::string out = p->output();
    EXPECT_THAT(out, HasSubstr(" level=error msg=\"Unable to connect to syslog daemon\"\n"));
    EXPECT_THAT(out, HasSubstr("Shutting down the app"));
    // A failed set-up leaves no forwarding behind, so later entries are written without a report
    // before each.
    EXPECT_THAT(out, Not(HasSubstr("Failed to fire hook")));
  }
}

}  // namespace
}  // namespace orlim
