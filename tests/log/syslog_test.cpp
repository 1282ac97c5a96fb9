// Syslog forwarding against a real rsyslogd of the test's own.
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "netns.h"
#include "quiet_regex.h"
#include "rsyslog.h"

namespace orlim {
namespace {

using test::kRfc3339;
using test::kStamp;
using test::SyslogDaemon;
using ::testing::HasSubstr;

// The forwarder runs inside the test process, so the process id in its messages is the test's own.
const std::string kPid = std::to_string(::getpid());

// Records a failure and then returns null, so callers check the result before using it. The
// default priority 134 is 16 * 8 + 6: facility 16 with severity 6, informational.
std::unique_ptr<SyslogForwarder> forwarderTo(const std::string& network, const std::string& address,
                                             int priority = 134,
                                             std::string hostname = "testhost") {
  std::string error;
  auto f =
      SyslogForwarder::create(priority, network, address, "orlim-test", std::move(hostname), error);
  EXPECT_TRUE(f) << error;
  return f;
}

// Success here means that the entry was handed over; whether it arrived is asked of the daemon
// separately.
void forward(SyslogForwarder& f, log::Level level, const std::string& text) {
  std::string error;
  EXPECT_TRUE(f.forward(level, text, error)) << error;
}

TEST(SyslogMessage, LocalAndNetworkForms) {
  // Three hours east of UTC, so 07:20:30 must appear as 10:20:30 in both forms.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 7;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  const auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_EQ(syslogMessage(true, 134, t, "host", "tag", 42, "text\n"),
            "<134>Mar  4 10:20:30 tag[42]: text\n");
  // Ten days later the day has two digits; the 4th above is filled with a blank instead, as "Mar
  // 4". The missing line feed is added, and a text that has one does not get a second.
  EXPECT_EQ(syslogMessage(true, 3, t + std::chrono::hours(24 * 10), "host", "tag", 42, "no end"),
            "<3>Mar 14 10:20:30 tag[42]: no end\n");
  // The network form differs in two places: an RFC 3339 time with its offset, and the host name
  // before the tag.
  EXPECT_EQ(syslogMessage(false, 131, t, "host", "tag", 42, "text\n"),
            "<131>2021-03-04T10:20:30+03:00 host tag[42]: text\n");
  EXPECT_EQ(syslogMessage(false, 131, t, "host", "tag", 42, ""),
            "<131>2021-03-04T10:20:30+03:00 host tag[42]: \n");
  unsetenv("TZ");
  tzset();
}

TEST(SyslogSetup, PriorityOutOfRangeFails) {
  // The highest priority is 191, facility 23 * 8 + severity 7, so -1 and 192 lie just outside the
  // range.
  for (int priority : {-1, 192, 1000}) {
    std::string error;
    EXPECT_FALSE(SyslogForwarder::create(priority, "udp", "127.0.0.1:9", "t", "h", error));
    EXPECT_THAT(error, HasSubstr("priority"));
  }
  std::string error;
  // The priority is valid here, so the failure can come only from the network name.
  EXPECT_FALSE(SyslogForwarder::create(0, "carrier-pigeon", "x", "t", "h", error));
  EXPECT_THAT(error, HasSubstr("unknown network carrier-pigeon"));
}

// A port that is out of range must not wrap round to another daemon's port.
TEST(SyslogSetup, AnInvalidPortFailsTheSetUp) {
  for (const char* network : {"udp", "tcp"}) {
    // Cut to 16 bits these numbers would become usable ports: 108537 - 65536 is 43001, and -1 is
    // 65535.
    for (const char* port : {"108537", "65536", "-1", "nosuchservice"}) {
      const std::string address = std::string("127.0.0.1:") + port;
      std::string error;
      EXPECT_FALSE(SyslogForwarder::create(0, network, address, "t", "h", error)) << address;
      EXPECT_EQ(error, std::string("dial ") + network + " " + address + ": address " + port +
                           ": invalid port");
    }
  }
  // A service name is looked up for the kind of connection.
  std::string error;
  // Needs no daemon: connecting a UDP socket sends nothing, so success shows that the name was
  // resolved.
  EXPECT_TRUE(SyslogForwarder::create(0, "udp", "127.0.0.1:syslog", "t", "h", error)) << error;
}

// A syslog daemon expected at a port of the ephemeral range that nothing
// listens on: a connect there may pick that very port as its local one and
// connect to itself, a link that echoes every entry and holds the daemon's
// port. The dial refuses it, as the relay's own connections do.
TEST(SyslogSetup, TcpNeverKeepsAConnectionToItself) {
  constexpr int kPort = 40000;
  const std::string address = "127.0.0.1:" + std::to_string(kPort);
  std::string why;
  // The checks run inside the callback, where the port dialled is the one the kernel can pick as
  // local port. A false result skips the test with the reason in `why`.
  const bool entered = test::runWithOneEphemeralPort(kPort, why, [&] {
    const net::Result<net::Socket> s = dialSyslog("tcp", address);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error, "dial tcp " + address + ": connected to itself");
  });
  if (!entered) GTEST_SKIP() << why;
}

// A Unix socket of the given type bound at `path`, listening when it is a stream.
net::Socket bindUnix(int type, const std::string& path) {
  net::Socket s(::socket(AF_UNIX, type, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves the zeroed last byte as terminator; a longer
  // path would be cut. bind creates the socket file and fails if the path already exists.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // A datagram socket can receive once bound, but a stream refuses connections until it listens.
  // The backlog completes them without an accept, so a test can dial first and accept later in the
  // same thread.
  if (type == SOCK_STREAM) ::listen(s.fd(), 4);
  return s;
}

// Asks the kernel for the socket's type, so a test sees which kind of connection the dial really
// made.
int socketType(const net::Socket& s) {
  int type = 0;
  socklen_t len = sizeof type;
  getsockopt(s.fd(), SOL_SOCKET, SO_TYPE, &type, &len);
  return type;
}

// The path the other end is bound to, which tells the test which of several candidates was
// reached.
std::string peerPath(const net::Socket& s) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  getpeername(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.sun_path;
}

TEST(SyslogSetup, LocalSocketSearchTakesDatagramsFirstThenStreams) {
  test::TempDir dir;
  const std::string missing = (dir / "missing").string();
  const std::string stream = (dir / "stream").string();
  const std::string dgram = (dir / "dgram").string();
  // Both sockets stay open to the end of the test; once closed, their files would remain but
  // refuse connections.
  auto s = bindUnix(SOCK_STREAM, stream);
  auto d = bindUnix(SOCK_DGRAM, dgram);
  // The datagram socket wins although the stream stands before it in the list, so the kind counts
  // before the order of the paths.
  net::Socket c = std::move(dialLocalSyslog({missing, stream, dgram}).value);
  ASSERT_TRUE(c);
  EXPECT_EQ(socketType(c), SOCK_DGRAM);
  EXPECT_EQ(peerPath(c), dgram);

  // With no datagram socket on the list the stream is found, between two paths that do not exist.
  c = std::move(dialLocalSyslog({missing, stream, missing}).value);
  ASSERT_TRUE(c);
  EXPECT_EQ(socketType(c), SOCK_STREAM);
  EXPECT_EQ(peerPath(c), stream);

  EXPECT_FALSE(dialLocalSyslog({missing, missing + "2"}));
  EXPECT_THAT(kLocalSyslogPaths,
              ::testing::ElementsAre("/dev/log", "/var/run/syslog", "/var/run/log"));
}

TEST(SyslogSetup, StreamKindWritesEachEntryWhole) {
  test::TempDir dir;
  const std::string path = (dir / "stream").string();
  auto listener = bindUnix(SOCK_STREAM, path);
  auto f = forwarderTo("unix", path);
  ASSERT_TRUE(f);
  // The connection already waits in the listener's backlog, made while the forwarder was created,
  // so accept returns without a second thread.
  net::Socket peer(::accept(listener.fd(), nullptr, nullptr));
  forward(*f, log::Level::Warning, "one\n");
  auto bytes = test::readExactly(peer, 5);
  ASSERT_TRUE(bytes);
  // Warning is severity 4, so the priority is 16 * 8 + 4 = 132; the 6 in the configured 134 is not
  // used.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "<132>");
}

TEST_F(SyslogDaemon, LocalFormThroughTheUnixKinds) {
  auto f = forwarderTo("unixgram", daemon.socketPath());
  ASSERT_TRUE(f);
  forward(*f, log::Level::Info, "time=\"x\" level=info msg=local-one\n");
  ASSERT_TRUE(daemon.waitFor("local-one"));
  const std::string line = daemon.receivedWith("local-one")[0];
  // The daemon's record is the priority it decoded, a "|" and the message as received. The local
  // form carries no host name, although the forwarder was given "testhost".
  EXPECT_TRUE(std::regex_match(line, std::regex("134\\|<134>" + kStamp + " orlim-test\\[" + kPid +
                                                "\\]: time=\"x\" level=info msg=local-one")))
      << line;
}

TEST_F(SyslogDaemon, NetworkFormOverUdpAndTcp) {
  for (const auto& [network, address] : {std::pair{std::string("udp"), daemon.udpAddress()},
                                         std::pair{std::string("tcp"), daemon.tcpAddress()}}) {
    auto named = forwarderTo(network, address);
    auto unnamed = forwarderTo(network, address, 134, "");
    ASSERT_TRUE(named && unnamed);
    // Network and kind make each text unique: "udp-named" does not occur in "udp-unnamed", so a
    // search finds the right record.
    forward(*named, log::Level::Info, "msg=" + network + "-named\n");
    forward(*unnamed, log::Level::Info, "msg=" + network + "-unnamed\n");
    ASSERT_TRUE(daemon.waitFor(network + "-named"));
    ASSERT_TRUE(daemon.waitFor(network + "-unnamed"));
    const std::string line = daemon.receivedWith(network + "-named")[0];
    EXPECT_TRUE(
        std::regex_match(line, std::regex("134\\|<134>" + kRfc3339 + " testhost orlim-test\\[" +
                                          kPid + "\\]: msg=" + network + "-named")))
        << line;
    // Without a host name the connection's local address stands in for it.
    const std::string other = daemon.receivedWith(network + "-unnamed")[0];
    // The local port is picked by the kernel, so the pattern accepts any digits.
    EXPECT_TRUE(std::regex_match(
        other, std::regex("134\\|<134>" + kRfc3339 + " 127\\.0\\.0\\.1:\\d+ orlim-test\\[" + kPid +
                          "\\]: msg=" + network + "-unnamed")))
        << other;
  }
}

TEST_F(SyslogDaemon, FacilityFromTheLevelAndSeverityFromTheEntry) {
  // Priority is facility * 8 + severity, here 128 plus 2 to 7: Error gives 128 + 3 = 131. Panic
  // and Fatal share severity 2, Debug and Trace share 7.
  struct Case {
    log::Level level;
    int priority;
  } cases[] = {
      {log::Level::Panic, 130},   {log::Level::Fatal, 130}, {log::Level::Error, 131},
      {log::Level::Warning, 132}, {log::Level::Info, 134},  {log::Level::Debug, 135},
      {log::Level::Trace, 135},
  };
  // 134 and 135 both mean facility 16 (local0): only the facility is kept.
  for (int configured : {134, 135, 128}) {
    auto f = forwarderTo("unixgram", daemon.socketPath(), configured);
    ASSERT_TRUE(f);
    for (const auto& c : cases) {
      // The configured priority is part of the text, so a record from an earlier round cannot
      // satisfy the wait. The line feed is cut off for the search because the record does not
      // contain it.
      const std::string text = "msg=sev-" + std::to_string(configured) + "-" +
                               std::string(log::levelName(c.level)) + "\n";
      forward(*f, c.level, text);
      ASSERT_TRUE(daemon.waitFor(text.substr(0, text.size() - 1)));
      EXPECT_THAT(daemon.receivedWith(text.substr(0, text.size() - 1))[0],
                  ::testing::StartsWith(std::to_string(c.priority) + "|<" +
                                        std::to_string(c.priority) + ">"));
    }
  }
  // Facility 0 (kernel) with 010, the octal 8: facility 1 (user).
  auto user = forwarderTo("unixgram", daemon.socketPath(), 010);
  // Facility 1 with severity 3 gives 1 * 8 + 3 = 11.
  forward(*user, log::Level::Error, "msg=user-error\n");
  ASSERT_TRUE(daemon.waitFor("user-error"));
  EXPECT_THAT(daemon.receivedWith("user-error")[0], ::testing::StartsWith("11|<11>"));
}

TEST_F(SyslogDaemon, ReconnectsAfterARestart) {
  for (const auto& [network, address] : {std::pair{std::string("unixgram"), daemon.socketPath()},
                                         std::pair{std::string("tcp"), daemon.tcpAddress()}}) {
    // One forwarder lives through both restarts, so each recovery below has to come from its own
    // reconnection.
    auto f = forwarderTo(network, address);
    ASSERT_TRUE(f);
    forward(*f, log::Level::Info, "msg=" + network + "-before\n");
    ASSERT_TRUE(daemon.waitFor(network + "-before"));

    // Restarted between two entries: the next entry reconnects and is delivered.
    daemon.stop();
    daemon.start();
    forward(*f, log::Level::Info, "msg=" + network + "-after-restart\n");
    EXPECT_TRUE(daemon.waitFor(network + "-after-restart"));

    // While the daemon is down an entry fails after its one reconnection; the
    // next one, once it is back, connects again.
    daemon.stop();
    std::string error;
    EXPECT_FALSE(f->forward(log::Level::Info, "msg=" + network + "-while-down\n", error));
    // The address in the error text shows which destination could not be reached.
    EXPECT_THAT(error, HasSubstr(address));
    daemon.start();
    forward(*f, log::Level::Info, "msg=" + network + "-back\n");
    EXPECT_TRUE(daemon.waitFor(network + "-back"));
    // A failed entry is dropped, not kept for later. The check comes after the "-back" entry has
    // arrived, by which time a resent one sent ahead of it would have shown up.
    EXPECT_TRUE(daemon.receivedWith(network + "-while-down").empty());
  }
}

}  // namespace
}  // namespace orlim
