// Which clients the real orlim-proxy binary takes: a broadcast port's client
// limit, the allow lists of broadcast ports (IPv4, IPv6, dual-stack) and of
// the control port; and the decoding errors of the keys that limit consumers.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients.h"
#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"
#include "running.h"

namespace orlim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The status report's value of `key` (a number or a truth word), "" without a reply.
std::string infoValue(int httpPort, const std::string& key) {
  const auto reply = curl({"http://127.0.0.1:" + std::to_string(httpPort) + "/info"});
  if (!reply || reply->status != 200) return "";
  const std::string field = "\"" + key + "\":";
  const std::size_t at = reply->body.find(field);
  if (at == std::string::npos) return "";
  const std::size_t from = at + field.size();
  return reply->body.substr(from, reply->body.find_first_of(",}", from) - from);
}

std::string portAddress(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// A client that the port takes: registered, and served with the radar's frames.
struct Taken {
  net::Socket socket;
  std::string address;
};

class ClientLimitsE2e : public ::testing::Test {
 protected:
  void start(RelayConfig config) {
    config.http = loopback(httpPort);
    config.logLevel = "info";
    running = startRunning(dir, std::move(config));
    ASSERT_TRUE(running->link.valid()) << "the relay did not start";
  }
  const Process& proxy() const { return *running->proxy; }

  // Connects and expects the relay to register the client.
  Taken take(int port, const Dial& how = {}) {
    Taken t{dial(port, how), ""};
    EXPECT_TRUE(t.socket.valid()) << how.server << " " << port;
    if (!t.socket) return t;
    t.address = net::localAddress(t.socket.fd());
    EXPECT_TRUE(
        proxy().waitForOutput(logEntry("info", "Connected to broadcast server from " + t.address)))
        << proxy().output();
    return t;
  }

  // Connects and expects the relay to close the connection at once with
  // `level` and `message` logged, the client never registered.
  void refuse(int port, const Dial& how, const std::string& level, const std::string& reason) {
    net::Socket s = dial(port, how);
    ASSERT_TRUE(s.valid()) << how.server << " " << port;
    const std::string address = net::localAddress(s.fd());
    EXPECT_TRUE(proxy().waitForOutput(
        logEntry(level, "Refused broadcast client " + address + ": " + reason)))
        << proxy().output();
    EXPECT_TRUE(closedByPeer(s)) << address;
    EXPECT_EQ(proxy().countOutput("Connected to broadcast server from " + address + "\""), 0);
  }

  // A frame from the radar reaches every client that was taken, whole.
  void expectServed(std::vector<Taken>& clients, std::uint8_t type) {
    const TcpMessage message = frame(type, pattern(100, type));
    ASSERT_TRUE(sendFrame(running->link, message));
    for (Taken& client : clients) {
      std::optional<TcpMessage> got = readFrame(client.socket);
      ASSERT_TRUE(got.has_value()) << client.address;
      EXPECT_EQ(bytesOf(*got), bytesOf(message)) << client.address;
    }
  }

  TempDir dir;
  const int httpPort = freePort();
  std::unique_ptr<RunningProxy> running;
};

TEST_F(ClientLimitsE2e, ClientBeyondMaxClientsIsRefusedUncountedAndALaterOneIsTaken) {
  const int port = freePort();
  ASSERT_NO_FATAL_FAILURE(
      start({.broadcasts = std::vector<BroadcastConfig>{
                 {.host = loopback(port), .filter = {"*"}, .maxClients = "2"}}}));
  std::vector<Taken> clients;
  clients.push_back(take(port));
  clients.push_back(take(port));
  ASSERT_NO_FATAL_FAILURE(refuse(port, {}, "info", "2 clients already"));
  EXPECT_EQ(infoValue(httpPort, "bcast"), "2");
  ASSERT_NO_FATAL_FAILURE(expectServed(clients, 10));

  // One leaves; the relay finds out at the latest when it writes to it.
  const std::string leaving = clients.front().address;
  clients.erase(clients.begin());
  int written = 0;
  ASSERT_TRUE(eventually([&] {
    if (!sendFrame(running->link, frame(11, {static_cast<std::uint8_t>(written++)}))) return false;
    return infoValue(httpPort, "bcast") == "1";
  })) << proxy().output();
  for (int i = 0; i < written; ++i) {
    std::optional<TcpMessage> got = readFrame(clients.front().socket);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(bytesOf(*got), bytesOf(frame(11, {static_cast<std::uint8_t>(i)})));
  }
  clients.push_back(take(port));
  EXPECT_EQ(infoValue(httpPort, "bcast"), "2");
  ASSERT_NO_FATAL_FAILURE(expectServed(clients, 12));
  ASSERT_NO_FATAL_FAILURE(refuse(port, {}, "info", "2 clients already"));
  EXPECT_EQ(proxy().countOutput("clients already"), 2);
}

// Each port takes the clients its list names and refuses the rest: exact
// addresses and prefixes, one entry of several. All of loopback's 127.0.0.0/8
// reaches the relay, so a client chooses its address by binding it.
TEST_F(ClientLimitsE2e, AllowListsTakeTheirAddressesAndRefuseTheRest) {
  const std::vector<std::vector<std::string>> lists = {
      {"10.0.0.0/8"},
      {"127.0.0.1"},
      {"127.0.0.2/32", "10.0.0.0/8"},
      {"127.0.0.0/8"},
  };
  std::vector<int> ports;
  std::vector<BroadcastConfig> broadcasts;
  for (const auto& list : lists) {
    ports.push_back(freePort());
    broadcasts.push_back({.host = loopback(ports.back()), .filter = {"*"}, .allow = list});
  }
  ASSERT_NO_FATAL_FAILURE(start({.broadcasts = broadcasts}));
  const struct {
    std::size_t port;  // index into `lists`
    std::string from;
    bool taken;
  } cases[] = {
      {0, "127.0.0.1", false}, {1, "127.0.0.1", true}, {1, "127.0.0.2", false},
      {2, "127.0.0.1", false}, {2, "127.0.0.2", true}, {3, "127.0.0.3", true},
  };
  std::vector<Taken> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " to the port allowing " + testing::PrintToString(lists[c.port]));
    if (c.taken) {
      clients.push_back(take(ports[c.port], {.from = c.from}));
    } else {
      ASSERT_NO_FATAL_FAILURE(refuse(ports[c.port], {.from = c.from}, "warning", "not allowed"));
    }
  }
  // The refusing port is the first: the status report counts its clients.
  EXPECT_EQ(infoValue(httpPort, "bcast"), "0");
  ASSERT_NO_FATAL_FAILURE(expectServed(clients, 20));
}

// IPv6 entries on IPv6 and dual-stack ports; on a dual-stack port an IPv4
// client matches the IPv4 entries.
TEST_F(ClientLimitsE2e, AllowListsOfBothFamilies) {
  if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const struct {
    std::string host;  // the port's address without its port
    std::vector<std::string> allow;
  } ports[] = {
      {"[::1]", {"::1"}},  {"[::1]", {"fd00::/8"}},
      {"", {"127.0.0.1"}},  // every address of both families
      {"", {"::1/128"}},   {"", {"127.0.0.0/8", "::1"}},
  };
  std::vector<int> numbers;
  std::vector<BroadcastConfig> broadcasts;
  for (const auto& p : ports) {
    numbers.push_back(freePort());
    broadcasts.push_back(
        {.host = quoted(portAddress(p.host, numbers.back())), .filter = {"*"}, .allow = p.allow});
  }
  ASSERT_NO_FATAL_FAILURE(start({.broadcasts = broadcasts}));
  const struct {
    std::size_t port;  // index into `ports`
    std::string server;
    bool taken;
  } cases[] = {
      {0, "::1", true}, {1, "::1", false},       {2, "127.0.0.1", true}, {2, "::1", false},
      {3, "::1", true}, {3, "127.0.0.1", false}, {4, "127.0.0.1", true}, {4, "::1", true},
  };
  std::vector<Taken> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " to " + portAddress(ports[c.port].host, numbers[c.port]) +
                 " allowing " + testing::PrintToString(ports[c.port].allow));
    if (c.taken) {
      clients.push_back(take(numbers[c.port], {.server = c.server}));
    } else {
      ASSERT_NO_FATAL_FAILURE(
          refuse(numbers[c.port], {.server = c.server}, "warning", "not allowed"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectServed(clients, 30));
}

TEST_F(ClientLimitsE2e, ControlAllowRefusesOthersAndStillTakesAnAllowedClient) {
  const int controlPort = freePort();
  ASSERT_NO_FATAL_FAILURE(start({.control = loopback(controlPort),
                                 .controlAllow = std::vector<std::string>{"127.0.0.2"},
                                 .broadcasts = std::vector<BroadcastConfig>{}}));
  for (int i = 0; i < 2; ++i) {
    net::Socket refused = dial(controlPort);
    ASSERT_TRUE(refused.valid());
    const std::string address = net::localAddress(refused.fd());
    EXPECT_TRUE(proxy().waitForOutput(
        logEntry("warning", "Refused control client " + address + ": not allowed")))
        << proxy().output();
    EXPECT_TRUE(closedByPeer(refused));
  }
  EXPECT_EQ(proxy().countOutput("Connected to control server from"), 0);
  EXPECT_EQ(infoValue(httpPort, "control"), "false");

  net::Socket allowed = dial(controlPort, {.from = "127.0.0.2"});
  ASSERT_TRUE(allowed.valid());
  ASSERT_TRUE(proxy().waitForOutput(
      logEntry("info", "Connected to control server from " + net::localAddress(allowed.fd()))))
      << proxy().output();
  EXPECT_TRUE(eventually([&] { return infoValue(httpPort, "control") == "true"; }));
  // Frames flow both ways.
  const TcpMessage fromRadar = frame(136, pattern(300, 1));
  ASSERT_TRUE(sendFrame(running->link, fromRadar));
  std::optional<TcpMessage> got = readFrame(allowed);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bytesOf(*got), bytesOf(fromRadar));
  const TcpMessage fromClient = frame(252, pattern(40, 7));
  ASSERT_TRUE(sendFrame(allowed, fromClient));
  got = readFrame(running->link);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bytesOf(*got), bytesOf(fromClient));
}

// The part of a decoding error text (the panic entry's quoted message, whose
// line breaks are written \n) that reports `line`: from "line N: " to the
// next line break or the end of the message.
std::string errorAt(const std::string& output, int line) {
  const std::string mark = "line " + std::to_string(line) + ": ";
  const std::size_t at = output.find(mark);
  if (at == std::string::npos) return "";
  std::size_t end = at;
  while (end < output.size() && output[end] != '"' && output[end] != '\n') {
    if (output[end] == '\\') {
      if (end + 1 < output.size() && output[end + 1] == 'n') break;
      ++end;  // an escaped character, such as a quotation mark
    }
    ++end;
  }
  return output.substr(at, end - at);
}

// A malformed value of a new key ends the start like any decoding error: the
// panic entry lists it with its line and its key.
TEST(ClientLimitsDecodingE2e, MalformedValuesAreDecodingErrorsWithTheirLineAndKey) {
  const std::string broadcast = "logLevel: info\nbroadcasts:\n  - host: 127.0.0.1:1\n";
  const std::string connection = "logLevel: info\nconnection:\n  host: 127.0.0.1:1\n";
  const struct {
    std::string yaml;
    int line;
    std::string key;
  } cases[] = {
      {broadcast + "    sendTimeout: soon\n", 4, "broadcasts[].sendTimeout"},
      {broadcast + "    sendTimeout: [1s]\n", 4, "broadcasts[].sendTimeout"},
      {broadcast + "    maxBacklog: lots\n", 4, "broadcasts[].maxBacklog"},
      {broadcast + "    maxBacklog: 12XiB\n", 4, "broadcasts[].maxBacklog"},
      {broadcast + "    maxBacklog: -1\n", 4, "broadcasts[].maxBacklog"},
      {broadcast + "    maxClients: many\n", 4, "broadcasts[].maxClients"},
      {broadcast + "    maxClients: -2\n", 4, "broadcasts[].maxClients"},
      {broadcast + "    allow: [\"10.0.0.0/33\"]\n", 4, "broadcasts[].allow"},
      {broadcast + "    allow: [\"radar.example\"]\n", 4, "broadcasts[].allow"},
      {broadcast + "    allow: [\"::1/129\"]\n", 4, "broadcasts[].allow"},
      {broadcast + "    allow:\n      - 127.0.0.1\n      - 256.0.0.1\n", 6, "broadcasts[].allow"},
      {broadcast + "    allow: {a: b}\n", 4, "broadcasts[].allow"},
      {connection + "  controlSendTimeout: soon\n", 4, "connection.controlSendTimeout"},
      {connection + "  controlMaxBacklog: 4 apples\n", 4, "connection.controlMaxBacklog"},
      {connection + "  controlAllow: [\"300.1.1.1\"]\n", 4, "connection.controlAllow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    const auto path = dir.write("config.yaml", c.yaml);
    Process p(proxyPath(), {"-config", path.string()});
    EXPECT_EQ(p.waitExit(), 2) << p.output();
    const std::string output = p.output();
    EXPECT_THAT(output, HasSubstr(" level=panic msg=\"yaml: decoding errors:\\n  line "));
    EXPECT_THAT(errorAt(output, c.line), HasSubstr("(" + c.key + ")")) << output;
    EXPECT_THAT(output, Not(HasSubstr("Starting"))) << "nothing was started";
  }
}

// Every malformed value is reported, not just the first.
TEST(ClientLimitsDecodingE2e, AllMalformedValuesAreCollected) {
  TempDir dir;
  const auto path = dir.write("config.yaml",
                              "logLevel: info\n"                   // 1
                              "connection:\n"                      // 2
                              "  controlSendTimeout: soon\n"       // 3
                              "  controlMaxBacklog: big\n"         // 4
                              "  controlAllow: [\"x\"]\n"          // 5
                              "broadcasts:\n"                      // 6
                              "  - host: 127.0.0.1:1\n"            // 7
                              "    sendTimeout: later\n"           // 8
                              "    maxBacklog: huge\n"             // 9
                              "    maxClients: several\n"          // 10
                              "    allow: [\"127.0.0.1/40\"]\n");  // 11
  Process p(proxyPath(), {"-config", path.string()});
  EXPECT_EQ(p.waitExit(), 2) << p.output();
  const std::string output = p.output();
  const struct {
    int line;
    std::string key;
  } expected[] = {
      {3, "connection.controlSendTimeout"}, {4, "connection.controlMaxBacklog"},
      {5, "connection.controlAllow"},       {8, "broadcasts[].sendTimeout"},
      {9, "broadcasts[].maxBacklog"},       {10, "broadcasts[].maxClients"},
      {11, "broadcasts[].allow"},
  };
  for (const auto& e : expected) {
    EXPECT_THAT(errorAt(output, e.line), HasSubstr("(" + e.key + ")")) << output;
  }
}

}  // namespace
}  // namespace orlim::test
