// The status service of the real orlim-proxy binary, asked with curl and with
// raw requests.

#include <signal.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/version.h"
#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;

class HttpEndToEnd : public ::testing::Test {
 protected:
  test::RelayConfig config() const {
    using test::loopback;
    return {
        .radar = loopback(radarPort),
        .connectTimeout = "100",
        .control = loopback(controlPort),
        .broadcasts = {{{loopback(bcastPort), {"*"}}, {loopback(otherBcastPort), {"*"}}}},
        .dumpFolder = (dir / "dump").string(),
        .rotateTimeout = "3600000",
        .http = loopback(httpPort),
        .logLevel = "info",
    };
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + path;
  }
  std::string name() const { return "Http server (127.0.0.1:" + std::to_string(httpPort) + ")"; }

  // SIGTERM, then the orderly shutdown and exit status 0.
  void shutDown(test::Process& proxy) {
    ASSERT_TRUE(test::eventually([&] { return proxy.catchesSignal(SIGTERM); }));
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.waitExit(), 0) << proxy.output();
  }

  // The fake radar: nothing listens on its port until a test opens it.
  net::Socket listenAsRadar() const {
    net::Result<net::Socket> listener = net::listenTcp("127.0.0.1:" + std::to_string(radarPort));
    EXPECT_TRUE(listener.value.valid()) << listener.error;
    return std::move(listener.value);
  }
  // Links the fake radar, connects a broadcast client, sends `message` from
  // the radar and reads what the client receives into `received`.
  void relayToABroadcastClient(test::Process& proxy, const TcpMessage& message,
                               std::optional<TcpMessage>& received) const {
    const net::Socket listener = listenAsRadar();
    net::Socket link = test::acceptWithin(listener);
    ASSERT_TRUE(link.valid());
    net::Socket client = test::connectWithRetry(bcastPort);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(proxy.waitForOutput("Connected to broadcast server from")) << proxy.output();
    ASSERT_TRUE(test::sendFrame(link, message));
    received = test::readFrame(client);
  }

  test::TempDir dir;
  int radarPort = test::freePort();
  int controlPort = test::freePort();
  int bcastPort = test::freePort();
  int otherBcastPort = test::freePort();
  int httpPort = test::freePort();
};

TEST_F(HttpEndToEnd, VersionNotFoundRedirectAndPost) {
  auto proxy = test::startProxy(dir, config().yaml());
  ASSERT_TRUE(proxy->waitForOutput("Starting " + name())) << proxy->output();
  test::connectWithRetry(httpPort);

  const auto version = test::curl({url("/version")});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(version->body, std::string("Version: ") + GitVersion);

  for (const char* path : {"/", "/info/", "/infox"}) {
    const auto missing = test::curl({url(path)});
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(missing->body, "404 page not found\n");
  }

  const auto moved = test::curl({"--path-as-is", url("/dump/../info")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header("Location"), "/info");

  const auto posted = test::curl({"-X", "POST", "-d", "x=1", url("/info?verbose")});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->header("Content-Type"), "application/json");
  EXPECT_TRUE(posted->body.starts_with("{\"bcast\":0,\"control\":false,\"radar\":"))
      << posted->body;

  shutDown(*proxy);
  const std::string out = proxy->output();
  EXPECT_NE(out.find("Stopping " + name()), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped " + name()), std::string::npos) << out;
  EXPECT_EQ(out.find("ListenAndServe()"), std::string::npos) << out;
}

TEST_F(HttpEndToEnd, InfoFollowsTheLinksAndTheDumpFolder) {
  auto proxy = test::startProxy(dir, config().yaml());
  test::connectWithRetry(httpPort);
  auto info = [&] {
    const auto reply = test::curl({url("/info")});
    return reply && reply->status == 200 ? reply->body : std::string("no reply");
  };
  const std::string before = info();
  EXPECT_TRUE(before.starts_with(
      R"({"bcast":0,"control":false,"radar":false,"usedSpace":"0 B","freeSpace":")"))
      << before;
  EXPECT_EQ(before.find(R"("freeSpace":"0 B")"), std::string::npos) << before;

  net::Socket listener = listenAsRadar();
  net::Socket link = test::acceptWithin(listener);
  ASSERT_TRUE(link.valid());
  EXPECT_TRUE(test::eventually([&] {
    return info().starts_with(R"({"bcast":0,"control":false,"radar":true,)");
  })) << info();

  // Clients of the first broadcast port count; those of the second do not.
  net::Socket first = test::connectWithRetry(bcastPort);
  net::Socket second = test::connectWithRetry(bcastPort);
  net::Socket other = test::connectWithRetry(otherBcastPort);
  ASSERT_TRUE(first.valid() && second.valid() && other.valid());
  EXPECT_TRUE(test::eventually([&] {
    return info().starts_with(R"({"bcast":2,"control":false,"radar":true,)");
  })) << info();

  // A control client comes and goes.
  {
    net::Socket controlClient = test::connectWithRetry(controlPort);
    ASSERT_TRUE(controlClient.valid());
    EXPECT_TRUE(test::eventually([&] {
      return info().starts_with(R"({"bcast":2,"control":true,"radar":true,)");
    })) << info();
  }
  EXPECT_TRUE(test::eventually([&] {
    return info().starts_with(R"({"bcast":2,"control":false,"radar":true,)");
  })) << info();

  // Two frames of 768 bytes each land in a dump file: 1536 bytes in all.
  const TcpMessage message = test::frame(10, std::vector<std::uint8_t>(760, 7));
  ASSERT_TRUE(test::sendFrame(link, message) && test::sendFrame(link, message));
  EXPECT_TRUE(test::eventually([&] {
    return info().find(R"("usedSpace":"1.5 KiB")") != std::string::npos;
  })) << info();

  listener.close();  // the radar goes away, and refuses the reconnection attempts
  link.close();
  EXPECT_TRUE(test::eventually([&] { return info().find("\"radar\":false") != std::string::npos; }))
      << info();
  shutDown(*proxy);
}

TEST_F(HttpEndToEnd, FailedListenLeavesTheRelayRunning) {
  test::Listener taken;  // the status port is in use
  httpPort = taken.port();
  auto proxy = test::startProxy(dir, config().yaml());
  ASSERT_TRUE(proxy->waitForOutput("ListenAndServe(): listen tcp 127.0.0.1:" +
                                   std::to_string(httpPort) + ": address already in use"))
      << proxy->output();
  EXPECT_NE(proxy->output().find("level=error"), std::string::npos);
  // The relay runs on: a radar frame reaches a broadcast client.
  const TcpMessage message = test::frame(3, {1, 2, 3, 4});
  std::optional<TcpMessage> received;
  ASSERT_NO_FATAL_FAILURE(relayToABroadcastClient(*proxy, message, received));
  ASSERT_TRUE(received);
  EXPECT_TRUE(std::equal(received->data(), received->data() + received->size(), message.data(),
                         message.data() + message.size()));
  EXPECT_TRUE(proxy->running());
  shutDown(*proxy);
  EXPECT_EQ(proxy->countOutput("ListenAndServe()"), 1);
  EXPECT_NE(proxy->output().find("Stopped " + name()), std::string::npos);
}

// A port out of range fails the listen like any malformed address, instead of
// serving on the port 65536 below it; the relay goes on without the service.
TEST_F(HttpEndToEnd, InvalidPortIsAListenErrorAndTheRelayGoesOn) {
  const std::string wrapped = std::to_string(httpPort + 65536);
  test::RelayConfig wrappedHttp = config();
  wrappedHttp.http = "127.0.0.1:" + wrapped;
  auto proxy = test::startProxy(dir, wrappedHttp.yaml());
  ASSERT_TRUE(proxy->waitForOutput("ListenAndServe(): listen tcp 127.0.0.1:" + wrapped +
                                   ": address " + wrapped + ": invalid port"))
      << proxy->output();
  EXPECT_NE(proxy->output().find("level=error"), std::string::npos);
  // The relay runs on: a radar frame reaches a broadcast client.
  std::optional<TcpMessage> received;
  ASSERT_NO_FATAL_FAILURE(relayToABroadcastClient(*proxy, test::frame(3, {1, 2, 3, 4}), received));
  ASSERT_TRUE(received);
  EXPECT_FALSE(test::connectOnce(httpPort).valid()) << "nothing serves on the wrapped port";
  shutDown(*proxy);
  EXPECT_EQ(proxy->countOutput("ListenAndServe()"), 1);
}

TEST_F(HttpEndToEnd, WithoutBroadcastPortsBcastIsZero) {
  test::RelayConfig noBroadcasts = config();
  noBroadcasts.broadcasts->clear();
  auto proxy = test::startProxy(dir, noBroadcasts.yaml());
  test::connectWithRetry(httpPort);
  const auto reply = test::curl({url("/info")});
  ASSERT_TRUE(reply) << proxy->output();
  EXPECT_TRUE(reply->body.starts_with(R"({"bcast":0,"control":false,)")) << reply->body;
  shutDown(*proxy);
}

}  // namespace
}  // namespace orlim
