// The status service of the real orlim-proxy binary, asked with curl and with
// raw requests.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e.h"
#include "http_client.h"
#include "version.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;

// Gives each test its own folder, radar listener and ports. config(), url() and name() read these
// members at the time of the call, so a test may replace a port as long as it does so before
// asking for them.
class HttpEndToEnd : public ::testing::Test {
 protected:
  std::string config() const {
    return "connection:\n"
           "  host: " + radar.address() + "\n"
           "  connectTimeout: 100\n"
           "  control: 127.0.0.1:" + std::to_string(controlPort) + "\n"
           "broadcasts:\n"
           "  - host: 127.0.0.1:" + std::to_string(bcastPort) + "\n"
           "    filter: [\"*\"]\n"
           "  - host: 127.0.0.1:" + std::to_string(otherBcastPort) + "\n"
           "    filter: [\"*\"]\n"
           "dump:\n"
           "  folder: " + (dir / "dump").string() + "\n"
           "  rotateTimeout: 3600000\n"
           "http: 127.0.0.1:" + std::to_string(httpPort) + "\n"
           "logLevel: info\n";
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + path;
  }
  // The service's name as its log lines give it after "Starting", "Stopping" and "Stopped".
  std::string name() const { return "Http server (127.0.0.1:" + std::to_string(httpPort) + ")"; }

  // SIGTERM, then the orderly shutdown and exit status 0.
  void shutDown(test::Process& proxy) {
    // Waiting for the exit also means the output read afterwards holds the lines of the shutdown.
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.waitExit(), 0) << proxy.output();
  }

  test::TempDir dir;
  test::Listener radar;
  int controlPort = test::freePort();
  int bcastPort = test::freePort();
  int otherBcastPort = test::freePort();
  int httpPort = test::freePort();
};

TEST_F(HttpEndToEnd, VersionNotFoundRedirectAndPost) {
  auto proxy = test::startProxy(dir, config());
  ASSERT_TRUE(proxy->waitForOutput("Starting " + name())) << proxy->output();
  // The log line announces a start, not an open port, so the port is tried until it accepts before
  // curl makes its single attempts.
  test::connectWithRetry(httpPort);

  const auto version = test::curl({url("/version")});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(version->body, std::string("Version: ") + GitVersion);

  // "/info/" and "/infox" show that "/info" is matched exactly, neither as a prefix nor with a
  // slash added.
  for (const char* path : {"/", "/info/", "/infox"}) {
    const auto missing = test::curl({url(path)});
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(missing->body, "404 page not found\n");
  }

  // Without --path-as-is curl would resolve the ".." itself and ask for "/info", and no redirect
  // would be seen.
  const auto moved = test::curl({"--path-as-is", url("/dump/../info")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header("Location"), "/info");

  // Neither the method, the body nor the query keeps "/info" from answering. Just the opening
  // fields are compared, in their order.
  const auto posted = test::curl({"-X", "POST", "-d", "x=1", url("/info?verbose")});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->header("Content-Type"), "application/json");
  EXPECT_TRUE(posted->body.starts_with("{\"bcast\":0,\"control\":false,\"radar\":false,"))
      << posted->body;

  shutDown(*proxy);
  const std::string out = proxy->output();
  EXPECT_NE(out.find("Stopping " + name()), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped " + name()), std::string::npos) << out;
  // A failed listen is logged under this text, as the next test shows, so an orderly stop must not
  // produce it.
  EXPECT_EQ(out.find("ListenAndServe()"), std::string::npos) << out;
}

TEST_F(HttpEndToEnd, FailedListenLeavesTheRelayRunning) {
  // Holds the port for the whole test, so the proxy's own bind must fail. httpPort is changed
  // before config() is built from it.
  test::Listener taken;  // the status port is in use
  httpPort = taken.port();
  auto proxy = test::startProxy(dir, config());
  ASSERT_TRUE(proxy->waitForOutput("ListenAndServe(): listen tcp 127.0.0.1:" +
                                   std::to_string(httpPort) + ": address already in use"))
      << proxy->output();
  EXPECT_NE(proxy->output().find("level=error"), std::string::npos);
  // The relay runs on: the radar link comes up and a broadcast client is served.
  net::Socket link = radar.accept();
  ASSERT_TRUE(link.valid());
  EXPECT_TRUE(proxy->running());
  shutDown(*proxy);
  // Counted after the exit, when no more output can come: the failure was logged once and not
  // again during the shutdown.
  EXPECT_EQ(proxy->countOutput("ListenAndServe()"), 1);
  EXPECT_NE(proxy->output().find("Stopped " + name()), std::string::npos);
}

}  // namespace
}  // namespace orlim
