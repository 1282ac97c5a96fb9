// The relay against what its surroundings do to it: a log reader that goes
// away, and the hang-up signal.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "rsyslog.h"
#include "running.h"

namespace orlim::test {
namespace {

// A standard error whose reader has gone (a log collector restarted,
// `orlim-proxy ... 2>&1 | head`) does not end the relay: it goes on, its
// entries still reach syslog, and it shuts down in order.
TEST_F(SyslogDaemon, ALogReaderThatGoesAwayDoesNotEndTheRelay) {
  TempDir dir;
  const SyslogConfig syslog = {.network = "unixgram", .host = daemon.socketPath()};
  const int control = freePort();
  auto running = startRunning(
      dir, {.control = loopback(control), .logLevel = "info", .syslog = syslog}, Output::Pipe);
  auto& p = running->proxy;
  p->closeOutputPipe();
  // Each client logs a line on standard error, which now fails with EPIPE.
  for (int i = 0; i < 3; ++i) {
    net::Socket client = connectWithRetry(control);
    ASSERT_TRUE(client);
    ASSERT_TRUE(daemon.waitFor("Connected to control server from", i + 1)) << p->output();
  }
  EXPECT_TRUE(p->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  EXPECT_TRUE(daemon.waitFor("Shutting down the app"));
}

// SIGHUP is logged and changes nothing; the relay still ends in order on SIGTERM.
TEST(Signals, HangUpIsLoggedAndIgnored) {
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "info"});
  auto& p = running->proxy;
  ASSERT_TRUE(eventually([&] { return p->catchesSignal(SIGHUP); }));
  p->signal(SIGHUP);
  ASSERT_TRUE(p->waitForOutput("Received SIGHUP, ignored: the configuration is read only at start"))
      << p->output();
  EXPECT_TRUE(p->running());
  EXPECT_FALSE(closedByPeer(running->link, 200ms)) << "the radar link stays up";
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  EXPECT_EQ(p->countOutput("Shutting down the app"), 1);
}

}  // namespace
}  // namespace orlim::test
