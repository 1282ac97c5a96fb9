// The status service over real sockets: a real HttpServer on a free port,
// fake components behind it, and real clients (raw requests and curl).

#include "status/httpserver.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "held_measure.h"
#include "http_client.h"
#include "log/log.h"
#include "log_capture.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::httpRequest;

// Every log entry of the program while its tests run, so that a test can look
// for its line.
test::ProgramLog& programLog = test::captureProgramLog(log::Level::Info);

test::LogCapture& logCapture() { return programLog.capture(); }

class FakeCounter : public ClientCounter {
 public:
  std::atomic<std::size_t> count{0};
  std::size_t clientCount() const override { return count; }
};

class FakeLink : public LinkStatus {
 public:
  std::atomic<bool> up{false};
  bool isConnected() const override { return up; }
};

constexpr const char* kVersion = "v1.4.2-7-gdeadbee";

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { logCapture(); }
  void TearDown() override {
    held.releaseAll();
    stopServer();
  }

  // Starts the service at `address` (127.0.0.1 and a free port by default) in
  // a task of its own, as the service runner would.
  void startServer(const ClientCounter* counter, std::string address = "") {
    if (address.empty()) address = "127.0.0.1:" + std::to_string(port);
    server = createHttpServer(address, dump.string(), kVersion, counter, control, radar);
    runner = std::thread([this] {
      server->start();
      returned = true;
    });
  }
  void startServer() { startServer(&bcast); }
  // The same with `held` in place of the walk of the dump folder.
  void startHeldServer() {
    server = std::make_unique<HttpServer>("127.0.0.1:" + std::to_string(port), dump.string(),
                                          kVersion, &bcast, control, radar, held.measure());
    runner = std::thread([this] {
      server->start();
      returned = true;
    });
  }

  // Stops the service and waits until start() has returned; false if it did
  // not return within `timeout`.
  bool stopServer(std::chrono::milliseconds timeout = test::kWait) {
    if (!server) return true;
    if (!stopped) server->stop();
    stopped = true;
    const bool done = test::eventually([&] { return returned.load(); }, timeout);
    if (runner.joinable() && done) runner.join();
    return done;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  test::TempDir dir;
  std::filesystem::path dump = dir / "dump";
  int port = test::freePort();
  FakeCounter bcast;
  FakeLink control;
  FakeLink radar;
  test::HeldMeasure held;
  std::unique_ptr<HttpServer> server;
  std::thread runner;
  std::atomic<bool> returned{false};
  bool stopped = false;
};

// True when `json` is the status report: the six keys in order, each with a
// value of its kind, nothing else.
bool isInfoReport(std::string_view json) {
  auto take = [&](std::string_view text) {
    if (!json.starts_with(text)) return false;
    json.remove_prefix(text.size());
    return true;
  };
  auto digits = [&] {
    std::size_t n = 0;
    while (n < json.size() && std::isdigit(static_cast<unsigned char>(json[n]))) ++n;
    json.remove_prefix(n);
    return n > 0;
  };
  auto boolean = [&] { return take("true") || take("false"); };
  auto size = [&] {
    if (!take("\"") || !digits()) return false;
    if (take(".") && !digits()) return false;
    for (const char* unit : {" B\"", " KiB\"", " MiB\"", " GiB\"", " TiB\"", " PiB\"", " EiB\""}) {
      if (take(unit)) return true;
    }
    return false;
  };
  return take("{\"bcast\":") && digits() && take(",\"control\":") && boolean() &&
         take(",\"radar\":") && boolean() && take(",\"usedSpace\":") && size() &&
         take(",\"freeSpace\":") && size() && take(",\"uptime\":") && digits() &&
         (!take(".") || digits()) && take("}") && json.empty();
}

std::string afterKey(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? "" : json.substr(at + key.size() + 3);
}

TEST_F(HttpServerTest, InfoReportsTheComponentsAndTheDumpFolder) {
  dir.write("dump/a.bin", std::string(1024, 'a'));
  dir.write("dump/sub/b.bin", std::string(512, 'b'));
  startServer();
  EXPECT_EQ(server->name(), "Http server (127.0.0.1:" + std::to_string(port) + ")");
  test::connectWithRetry(port);

  auto reply = test::curl({url("/info")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_TRUE(isInfoReport(reply->body)) << reply->body;
  EXPECT_TRUE(reply->body.starts_with(
      R"({"bcast":0,"control":false,"radar":false,"usedSpace":"1.5 KiB","freeSpace":")"))
      << reply->body;
  EXPECT_EQ(reply->body.find('\n'), std::string::npos);

  bcast.count = 3;
  control.up = true;
  radar.up = true;
  dir.write("dump/sub/c.bin", std::string(1024 * 1024, 'c'));
  reply = test::curl({url("/info")});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with(
      R"({"bcast":3,"control":true,"radar":true,"usedSpace":"1.0 MiB","freeSpace":")"))
      << reply->body;
  const double uptime = std::stod(afterKey(reply->body, "uptime"));
  EXPECT_GT(uptime, 0);
  EXPECT_LT(uptime, 600);
}

TEST_F(HttpServerTest, WithoutABroadcastServerBcastIsZeroAndAVanishedFolderIsZeroBytes) {
  startServer(nullptr);
  HttpClient client(port);
  auto reply = client.request(httpRequest("GET", "/info"));
  ASSERT_TRUE(reply);
  // The dump folder does not exist: nothing used, and no file system to ask.
  EXPECT_TRUE(reply->body.starts_with(
      R"({"bcast":0,"control":false,"radar":false,"usedSpace":"0 B","freeSpace":"0 B","uptime":)"))
      << reply->body;
}

TEST_F(HttpServerTest, VersionIsPlainTextWithoutLineBreak) {
  startServer();
  test::connectWithRetry(port);
  const auto reply = test::curl({url("/version")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, std::string("Version: ") + kVersion);
}

TEST_F(HttpServerTest, OtherPathsGetTheNotFoundReply) {
  startServer();
  HttpClient client(port);
  for (const char* target : {"/", "/info/", "/infox", "/version/", "/Info", "/info%2F"}) {
    const auto reply = client.request(httpRequest("GET", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(reply->body, "404 page not found\n") << target;
  }
}

TEST_F(HttpServerTest, PathsNotInCleanFormAreRedirected) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"//info", "/info"},       {"/./info", "/info"},
      {"/x/../info", "/info"},   {"/info/.", "/info"},
      {"/a//b/", "/a/b/"},       {"//version?x=1", "/version?x=1"},
      {"/%2E%2E/info", "/info"}, {"http://localhost//info", "/info"},
  };
  startServer();
  HttpClient client(port);
  for (const Case& c : cases) {
    const auto reply = client.request(httpRequest("GET", c.target));
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 301) << c.target;
    EXPECT_EQ(reply->header("Location"), c.location) << c.target;
  }
  // curl sees the same, and following the redirect lands on the route.
  const auto direct = test::curl({"--path-as-is", url("//info")});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 301);
  EXPECT_EQ(direct->header("Location"), "/info");
  const auto followed = test::curl({"--path-as-is", "-L", url("/a/../version")});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body.substr(followed->body.rfind("\r\n\r\n") + 4),
            std::string("Version: ") + kVersion);
}

TEST_F(HttpServerTest, EveryMethodIsServedAlikeAndTheQueryIsIgnored) {
  startServer();
  test::connectWithRetry(port);
  const auto posted = test::curl({"-X", "POST", "-d", "radar=off", url("/info")});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->header("Content-Type"), "application/json");
  EXPECT_TRUE(isInfoReport(posted->body)) << posted->body;

  HttpClient client(port);
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    const auto reply = client.request(
        httpRequest(method, "/version?verbose=1&x", "Content-Length: 3\r\n") + "abc");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 200) << method;
    EXPECT_EQ(reply->body, std::string("Version: ") + kVersion) << method;
  }
  // HEAD: the same head, no body.
  const auto head = client.request(httpRequest("HEAD", "/version"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(9 + std::string(kVersion).size()));
  const auto after = client.request(httpRequest("GET", "/info?x=1"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(isInfoReport(after->body)) << after->body;
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndClosesWhenAsked) {
  startServer();
  HttpClient client(port);
  // Two requests one after the other, then two sent at once.
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.request(httpRequest("GET", "/version"));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->header("Connection"), "close");
  }
  ASSERT_TRUE(client.send(httpRequest("GET", "/info") + httpRequest("GET", "/nothing")));
  const auto first = client.receive();
  const auto second = client.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);

  const auto last = client.request(httpRequest("GET", "/version", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());

  HttpClient old(port);
  const auto reply = old.request("GET /version HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(old.closedByServer());
}

TEST_F(HttpServerTest, MalformedRequestsGetAnErrorReplyAndAreClosed) {
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /info\r\n\r\n", 400},
      {"GET /info HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET /info HTTP/1.1\r\nContent-Length: lots\r\n\r\n", 400},
      {"GET /in%zzfo HTTP/1.1\r\n\r\n", 400},
      {"GET info HTTP/1.1\r\n\r\n", 400},
      {std::string("\x01\x02\x03 / HTTP/1.1\r\n\r\n"), 400},
      {httpRequest("GET", "/info", "X-Big: " + std::string(20000, 'h') + "\r\n"), 431},
      {httpRequest("POST", "/info", "Content-Length: 1000000\r\n") + std::string(100000, 'b'), 413},
  };
  startServer();
  for (const Case& c : cases) {
    HttpClient client(port);
    const auto reply = client.request(c.raw);
    ASSERT_TRUE(reply) << c.raw.substr(0, 40);
    EXPECT_EQ(reply->status, c.status) << c.raw.substr(0, 40);
    EXPECT_TRUE(client.closedByServer()) << c.raw.substr(0, 40);
  }
  // A request cut off by the client's close is simply dropped.
  {
    HttpClient client(port);
    ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\nHost: x"));
  }
  HttpClient after(port);
  const auto reply = after.request(httpRequest("GET", "/version"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpServerTest, SilentClientsDoNotHoldOthers) {
  startServer();
  HttpClient silent(port);
  HttpClient partial(port);
  ASSERT_TRUE(partial.send("GET /info HTTP/1.1\r\nHo"));
  HttpClient client(port);
  const auto reply = client.request(httpRequest("GET", "/version"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(test::staysQuiet(silent.socket(), 100ms));
}

TEST_F(HttpServerTest, ConnectionsBeyondTheBoundAreClosedAndTheServiceGoesOn) {
  startHeldServer();
  // Every place taken by a request in progress: "/info" waits for a held walk.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port));
    ASSERT_TRUE(clients.back()->send(httpRequest("GET", "/info"))) << i;
  }
  ASSERT_TRUE(held.awaitWalks(1));
  HttpClient extra(port);
  EXPECT_TRUE(extra.closedByServer());
  held.releaseAll();
  for (auto& client : clients) {
    const auto reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  clients.pop_back();  // a place is free again once the server has seen the close
  EXPECT_TRUE(test::eventually([&] {
    HttpClient next(port);
    return next.request(httpRequest("GET", "/version")).has_value();
  }));
}

TEST_F(HttpServerTest, AFolderWalkHoldsUpNeitherAcceptsNorOtherRequests) {
  startHeldServer();
  HttpClient first(port);
  ASSERT_TRUE(first.send(httpRequest("GET", "/info")));
  ASSERT_TRUE(held.awaitWalks(1));
  // The walk is held: a new connection is accepted and answered meanwhile.
  HttpClient other(port);
  const auto version = other.request(httpRequest("GET", "/version"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  const auto missing = other.request(httpRequest("GET", "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(test::staysQuiet(first.socket(), 50ms));

  held.release(1);
  const auto info = first.receive();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(info->body.starts_with(
      R"({"bcast":0,"control":false,"radar":false,"usedSpace":"1.0 KiB","freeSpace":"1.0 GiB","uptime":)"))
      << info->body;
  // No walk runs now: the next "/info" starts one of its own.
  ASSERT_TRUE(other.send(httpRequest("HEAD", "/info")));
  ASSERT_TRUE(held.awaitWalks(2));
  held.release(2);
  const auto head = other.receive(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/json");
}

TEST_F(HttpServerTest, StopGivesUpAWalkThatOutlastsTheGraceTime) {
  startHeldServer();
  HttpClient client(port);
  ASSERT_TRUE(client.send(httpRequest("GET", "/info")));
  ASSERT_TRUE(held.awaitWalks(1));
  // The walk is never let go: the stop ends it once the grace time (5 s) is over.
  EXPECT_TRUE(stopServer());
  EXPECT_TRUE(client.closedByServer());
  EXPECT_FALSE(logCapture().has(log::Level::Error, "ListenAndServe()"));
}

TEST_F(HttpServerTest, SilentConnectionsMakeRoomForANewRequest) {
  startServer();
  test::connectWithRetry(port);
  // Far more connections that never send a byte than there are places.
  std::vector<net::Socket> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(test::connectOnce(port));
    ASSERT_TRUE(silent.back().valid()) << i;
  }
  HttpClient fresh(port);
  const auto reply = fresh.request(httpRequest("GET", "/info"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(isInfoReport(reply->body)) << reply->body;
  // The oldest silent connection was the first to give up its place.
  EXPECT_TRUE(test::closedByPeer(silent.front()));
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionsMakeRoomOldestFirst) {
  startServer();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port));
    ASSERT_TRUE(clients.back()->request(httpRequest("GET", "/version"))) << i;
  }
  HttpClient extra(port);
  const auto reply = extra.request(httpRequest("GET", "/version"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(clients.front()->closedByServer());
  // Only the oldest one: the next is still kept alive.
  const auto second = clients[1]->request(httpRequest("GET", "/version"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(HttpServerTest, AConnectionWithoutAWholeHeaderIsClosedWithinSeconds) {
  startServer();
  HttpClient silent(port);
  HttpClient partial(port);
  ASSERT_TRUE(partial.send("GET /info HTTP/1.1\r\nHo"));
  HttpClient idle(port);
  ASSERT_TRUE(idle.request(httpRequest("GET", "/version")));
  // "Within seconds": far sooner than the half minute a request may take to be read.
  for (HttpClient* client : {&silent, &partial, &idle}) {
    EXPECT_TRUE(client->closedByServer(15s));
  }
}

TEST_F(HttpServerTest, HostHeaderIsRequiredOnceInHttp11AndAtMostOnceBefore) {
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"GET /version HTTP/1.1\r\n\r\n", 400},
      {"GET /version HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET /version HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nhost: b\r\n\r\n", 400},
      {"GET /version HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET http://localhost/version HTTP/1.1\r\n\r\n", 400},
      {"GET /version HTTP/1.0\r\n\r\n", 200},
      {"GET /version HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"GET /version HTTP/1.1\r\nHOST: localhost:8080\r\n\r\n", 200},
  };
  startServer();
  for (const Case& c : cases) {
    HttpClient client(port);
    const auto reply = client.request(c.raw);
    ASSERT_TRUE(reply) << c.raw;
    EXPECT_EQ(reply->status, c.status) << c.raw;
    if (c.status == 400) {
      EXPECT_TRUE(client.closedByServer()) << c.raw;
    }
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredAtOnce) {
  startServer();
  HttpClient client(port);
  // The header alone: the interim reply comes before any byte of the body.
  ASSERT_TRUE(
      client.send(httpRequest("POST", "/info", "Content-Length: 9\r\nExpect: 100-continue\r\n")));
  const auto interim = client.receive();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("radar=off"));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(isInfoReport(reply->body)) << reply->body;

  // Nothing to wait for: no body, or a body too large to take, gets the final reply.
  const auto empty = client.request(
      httpRequest("POST", "/version", "Content-Length: 0\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  HttpClient large(port);
  const auto refused = large.request(
      httpRequest("POST", "/info", "Content-Length: 1000000\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST_F(HttpServerTest, ExpectContinueIsIgnoredInHttp10) {
  startServer();
  HttpClient client(port);
  const auto reply = client.request(
      "POST /version HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);  // the final reply, no interim one before it
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAtOnce) {
  startServer();
  HttpClient idle(port);
  ASSERT_TRUE(idle.request(httpRequest("GET", "/version")));  // accepted, now idle
  HttpClient silent(port);
  const auto began = std::chrono::steady_clock::now();
  // At once means well before the grace time of requests in progress (5 s).
  ASSERT_TRUE(stopServer(4s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_FALSE(test::connectOnce(port).valid());
  EXPECT_FALSE(logCapture().has(log::Level::Error, "ListenAndServe()"));
}

TEST_F(HttpServerTest, StopLetsARequestInProgressFinish) {
  startServer();
  HttpClient client(port);
  // The second request's first half comes with the first request, so the
  // server holds it as a request in progress once it has answered the first.
  const std::string second = httpRequest("GET", "/version");
  ASSERT_TRUE(client.send(httpRequest("GET", "/info") + second.substr(0, 10)));
  ASSERT_TRUE(client.receive());
  server->stop();
  stopped = true;
  ASSERT_TRUE(client.send(second.substr(10)));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(stopServer());
}

TEST_F(HttpServerTest, StopCutsOffARequestThatNeverCompletes) {
  startServer();
  HttpClient client(port);
  ASSERT_TRUE(client.send(httpRequest("GET", "/info") + "GET /version HT"));
  ASSERT_TRUE(client.receive());
  EXPECT_TRUE(stopServer());  // after the grace time of 5 s
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpServerTest, StopBeforeStartKeepsItFromServing) {
  server = createHttpServer("127.0.0.1:" + std::to_string(port), dump.string(), kVersion, &bcast,
                            control, radar);
  server->stop();
  stopped = true;
  runner = std::thread([this] {
    server->start();
    returned = true;
  });
  EXPECT_TRUE(stopServer());
  EXPECT_FALSE(test::connectOnce(port).valid());
}

TEST_F(HttpServerTest, FailedListenLogsAndReturns) {
  test::Listener taken;  // the port is in use
  port = taken.port();
  startServer();
  ASSERT_TRUE(test::eventually([&] { return returned.load(); }));
  EXPECT_TRUE(logCapture().has(log::Level::Error,
                               "ListenAndServe(): listen tcp 127.0.0.1:" + std::to_string(port) +
                                   ": address already in use"));
  // At shutdown the runner still calls stop, which finds nothing to do.
  EXPECT_TRUE(stopServer(4s));
}

TEST_F(HttpServerTest, MalformedAddressLogsAndReturns) {
  startServer(&bcast, "localhost");
  ASSERT_TRUE(test::eventually([&] { return returned.load(); }));
  EXPECT_TRUE(logCapture().has(log::Level::Error, "ListenAndServe(): listen tcp localhost: "));
  EXPECT_EQ(logCapture().count("ListenAndServe(): listen tcp localhost:"), 1);
}

}  // namespace
}  // namespace orlim
