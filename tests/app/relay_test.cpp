// The relay in-process, built from a configuration and stopped as the process
// builds and stops it: a fake radar on loopback, real clients on its ports,
// and after the stop no thread of the relay left and no descriptor open.

#include "app/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"
#include "log_capture.h"
#include "proc_self.h"
#include "promtool.h"

namespace orlim {
namespace {

using log::Level;
using test::eventually;
using test::kWait;
using test::loopback;

std::vector<std::uint8_t> bytesOf(const TcpMessage& m) { return {m.data(), m.data() + m.size()}; }

// Two broadcast ports (every type; type 136 alone), a control port, the status
// service and a dump folder below `dir`, all on loopback.
Configuration relayConfig(const std::string& radarAddress, const test::TempDir& dir) {
  Configuration config;
  config.connection.radarHost = radarAddress;
  config.connection.connectTimeout = 50;
  config.connection.controlServer = loopback(test::freePort());
  config.bcast = {{loopback(test::freePort()), {"*"}}, {loopback(test::freePort()), {"136"}}};
  config.dump.folder = (dir / "dumps").string();
  config.dump.rotateTimeout = 3600000;
  config.httpHost = loopback(test::freePort());
  config.logLevel = "trace";
  return config;
}

// Stops the relay as the main task does; a stop that does not return fails
// the test and ends the program rather than hang it.
void stopWithin(Relay& relay) {
  auto stopped = std::async(std::launch::async, [&relay] { relay.stop(); });
  if (stopped.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the relay's stop did not return";
    std::_Exit(1);
  }
}

// A thread started and joined: a runtime that adds a thread of its own when
// the first thread starts (ThreadSanitizer does) has then done so.
int threadsOnceOneHasRun() {
  std::thread([] {}).join();
  return test::runningThreads();
}

// The threads and descriptors of the test process before the relay is built;
// after its stop the counts must come back to them.
struct ProcessCounts {
  int threads = threadsOnceOneHasRun();
  int descriptors = test::openDescriptors();

  void expectRestored() const {
    EXPECT_TRUE(eventually([&] { return test::runningThreads() == threads; }))
        << test::runningThreads() - threads << " threads more than before the relay";
    EXPECT_TRUE(eventually([&] { return test::openDescriptors() == descriptors; }))
        << test::openDescriptors() - descriptors << " descriptors more than before the relay";
  }
};

// Every log entry after the last line that holds `text`.
std::vector<std::string> linesAfter(const test::LogCapture& logs, const std::string& text) {
  const auto entries = logs.entries();
  std::vector<std::string> after;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->line.find(text) != std::string::npos) break;
    after.insert(after.begin(), it->line);
  }
  return after;
}

// A client of a port, registered by the relay once this returns.
net::Socket connectClient(const std::string& address, const test::LogCapture& logs,
                          const std::string& registered) {
  net::Socket client = test::connectWithRetry(test::portOf(address));
  EXPECT_TRUE(client.valid());
  EXPECT_TRUE(logs.waitFor(Level::Info, registered + net::localAddress(client.fd())));
  return client;
}

std::string fileContent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The whole dump folder's content, when it holds one file.
std::string dumpContent(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry);
  return files.size() == 1 ? fileContent(files.front()) : "";
}

// Every queue reaches its consumer, the services stop in the reverse order of
// their creation, and the stop ends every thread and closes every descriptor
// of the relay while its peers are all still connected.
TEST(Relay, WiresEveryQueueAndStopEndsEveryThreadAndDescriptor) {
  test::LogCapture logs(Level::Info);
  test::TempDir dir;
  test::Listener radar;
  const Configuration config = relayConfig(radar.address(), dir);
  const ProcessCounts before;

  Relay relay(config);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link.valid());
  net::Socket all =
      connectClient(config.bcast[0].host, logs, "Connected to broadcast server from ");
  net::Socket only136 =
      connectClient(config.bcast[1].host, logs, "Connected to broadcast server from ");
  net::Socket control =
      connectClient(config.connection.controlServer, logs, "Connected to control server from ");
  auto http = std::make_unique<test::HttpClient>(test::portOf(config.httpHost));
  ASSERT_TRUE(http->connected());

  const TcpMessage fromRadar = test::frame(14, {1, 2, 3});
  const TcpMessage trace = test::frame(136, {4});
  ASSERT_TRUE(test::sendFrame(link, fromRadar));
  ASSERT_TRUE(test::sendFrame(link, trace));
  for (const net::Socket* client : {&all, &control}) {
    for (const TcpMessage& want : {fromRadar, trace}) {
      auto got = test::readFrame(*client);
      ASSERT_TRUE(got);
      EXPECT_EQ(bytesOf(*got), bytesOf(want));
    }
  }
  auto filtered = test::readFrame(only136);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(bytesOf(*filtered), bytesOf(trace)) << "the filter of the second port holds";

  const TcpMessage fromControl = test::frame(253, {5, 6});
  ASSERT_TRUE(test::sendFrame(control, fromControl));
  auto atRadar = test::readFrame(link);
  ASSERT_TRUE(atRadar);
  EXPECT_EQ(bytesOf(*atRadar), bytesOf(fromControl));

  std::string recorded;
  for (const TcpMessage& m : {fromRadar, trace, fromControl}) {
    recorded.append(reinterpret_cast<const char*>(m.data()), m.size());
  }
  EXPECT_TRUE(eventually([&] { return dumpContent(config.dump.folder) == recorded; }))
      << "the dump file holds both directions";

  auto info = http->request(test::httpRequest("GET", "/info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body.rfind("{\"bcast\":1,\"control\":true,\"radar\":true,", 0), 0u) << info->body;

  stopWithin(relay);

  // The runners stop from the last made to the first, each one wholly before the next.
  int at = 0;
  for (const std::string& name : {"Http server (" + config.httpHost + ")",
                                  "Control server (" + config.connection.controlServer + ")",
                                  "Broadcast server (" + config.bcast[1].host + ")",
                                  "Broadcast server (" + config.bcast[0].host + ")",
                                  "Tcp message writer (" + config.dump.folder + "/)"}) {
    for (const std::string step : {"Stopping ", "Waiting to stop ", "Stopped "}) {
      const int next = logs.find(step + name, at);
      ASSERT_GE(next, 0) << step << name << " after entry " << at;
      at = next + 1;
    }
  }
  for (const net::Socket* peer : {&link, &all, &only136, &control}) {
    EXPECT_TRUE(test::closedByPeer(*peer));
  }
  EXPECT_TRUE(http->closedByServer());
  http.reset();
  for (net::Socket* peer : {&link, &all, &only136, &control}) peer->close();
  EXPECT_FALSE(test::connectOnce(test::portOf(config.bcast[0].host)).valid());
  before.expectRestored();
}

// The metrics text of a running relay counts what passed through each
// component, names the ports and queues as configured, and passes promtool.
TEST(Relay, MetricsTextCountsWhatPassedThroughEveryComponent) {
  test::LogCapture logs(Level::Info);
  test::TempDir dir;
  test::Listener radar;
  const Configuration config = relayConfig(radar.address(), dir);
  Relay relay(config);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link.valid());
  net::Socket all =
      connectClient(config.bcast[0].host, logs, "Connected to broadcast server from ");
  net::Socket only136 =
      connectClient(config.bcast[1].host, logs, "Connected to broadcast server from ");
  net::Socket control =
      connectClient(config.connection.controlServer, logs, "Connected to control server from ");

  const TcpMessage first = test::frame(14, {1, 2, 3});
  const TcpMessage second = test::frame(136, {4});
  ASSERT_TRUE(test::sendFrame(link, first));
  ASSERT_TRUE(test::sendFrame(link, second));
  for (const net::Socket* client : {&all, &control, &all, &control, &only136}) {
    ASSERT_TRUE(test::readFrame(*client));
  }
  const TcpMessage fromControl = test::frame(253, {5, 6});
  ASSERT_TRUE(test::sendFrame(control, fromControl));
  ASSERT_TRUE(test::readFrame(link));

  const std::string port0 = "{port=\"" + config.bcast[0].host + "\"}";
  const std::string port1 = "{port=\"" + config.bcast[1].host + "\"}";
  const std::string expected[] = {
      "orlim_radar_up 1\n",
      "orlim_radar_links_established_total 1\n",
      "orlim_radar_frames_total{type=\"14\"} 1\n",
      "orlim_radar_frames_total{type=\"136\"} 1\n",
      fmt::format("orlim_radar_bytes_total{{type=\"14\"}} {}\n", first.size()),
      "orlim_radar_written_frames_total 1\n",
      "orlim_broadcast_clients" + port0 + " 1\n",
      "orlim_broadcast_clients_accepted_total" + port1 + " 1\n",
      "orlim_broadcast_sent_frames_total" + port0 + " 2\n",
      "orlim_broadcast_sent_frames_total" + port1 + " 1\n",
      fmt::format("orlim_broadcast_sent_bytes_total{} {}\n", port1, second.size()),
      "orlim_control_connected 1\n",
      "orlim_control_sent_frames_total 2\n",
      "orlim_control_received_frames_total 1\n",
      "orlim_dump_written_frames_total 3\n",
      "orlim_dump_files_begun_total 1\n",
      "orlim_queue_frames{queue=\"dump\"} 0\n",
      "orlim_queue_capacity_frames{queue=\"broadcast " + config.bcast[1].host + "\"} 50\n",
  };
  std::string text;
  // The counters of the last writes are added just after the bytes went out.
  EXPECT_TRUE(eventually([&] {
    text = relay.metricsText();
    for (const std::string& line : expected) {
      if (text.find(line) == std::string::npos) return false;
    }
    return true;
  }));
  for (const std::string& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("process_open_fds "), std::string::npos);
  const auto [status, output] = test::promtoolCheck(text);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
  stopWithin(relay);
}

// The teardown after the last service has stopped writes nothing to the log:
// the radar link it ends, the read it wakes and the control write that it
// cuts short (the radar reads nothing) are no failures to report.
TEST(Relay, TeardownLogsNothingAfterTheLastStoppedLine) {
  test::LogCapture logs(Level::Info);
  test::TempDir dir;
  test::Listener radar;
  const Configuration config = relayConfig(radar.address(), dir);
  const ProcessCounts before;

  Relay relay(config);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link.valid());
  net::Socket client =
      connectClient(config.bcast[0].host, logs, "Connected to broadcast server from ");
  ASSERT_TRUE(test::sendFrame(link, test::frame(14, {1})));
  ASSERT_TRUE(test::readFrame(client));

  // Control frames until the radar client's control writer sleeps in a write
  // that the radar's full buffers hold back; then the control client leaves,
  // its few frames still queued behind the blocked one.
  net::Socket control =
      connectClient(config.connection.controlServer, logs, "Connected to control server from ");
  const TcpMessage big = test::frame(253, std::vector<std::uint8_t>(60000, 7));
  for (int sent = 0; !test::aThreadWaitsForRoomInSend();) {
    ASSERT_LT(sent, 2000) << "the control writer never waits";
    ASSERT_TRUE(test::sendFrame(control, big));
    ++sent;
    // Each frame is read before the next goes, so that none is left in the
    // socket behind a full control queue when the client leaves (its read
    // task would wait for room there, by design, and never see the end).
    const std::string read = fmt::format("orlim_control_received_frames_total {}\n", sent);
    ASSERT_TRUE(eventually([&] { return relay.metricsText().find(read) != std::string::npos; }));
  }
  control.close();
  // EOF, or a reset when the radar frame above reached the control client
  // too (the forwarding task may take it only once the client is registered)
  // and was left unread.
  ASSERT_TRUE(logs.waitFor(Level::Warning, "Error while reading from control port: "));

  ASSERT_TRUE(test::aThreadWaitsForRoomInSend()) << "the control writer waits in its write";
  stopWithin(relay);

  EXPECT_EQ(linesAfter(logs, "Stopped Tcp message writer"), std::vector<std::string>{});
  EXPECT_TRUE(test::closedByPeer(client));
  link.close();
  client.close();
  before.expectRestored();
}

// A radar whose listener never completes a connection: its accept queue
// (backlog 0) already holds one that is never accepted, so the kernel drops
// every further SYN and a connect waits for its retries to run out.
class DeafRadar {
 public:
  DeafRadar() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.fd(), 0) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    queued_ = test::connectOnce(port_);
  }
  bool valid() const { return queued_.valid(); }
  std::string address() const { return loopback(port_); }
  // True while a connection to this radar waits for its SYN's answer.
  bool hasConnectWaiting() const {
    std::ifstream table("/proc/net/tcp");
    const std::string remote = fmt::format("0100007F:{:04X}", port_);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state;
      fields >> slot >> localAddress >> remoteAddress >> state;
      if (remoteAddress == remote && state == "02") return true;  // 02: SYN_SENT
    }
    return false;
  }

 private:
  net::Socket listener_;
  net::Socket queued_;
  int port_ = 0;
};

// A connection attempt that no answer ends is cut short by the stop, which
// returns without waiting for the system's time limit and reports nothing.
TEST(Relay, StopEndsARadarConnectionAttemptInProgress) {
  test::LogCapture logs(Level::Trace);
  test::TempDir dir;
  DeafRadar radar;
  ASSERT_TRUE(radar.valid());
  const Configuration config = relayConfig(radar.address(), dir);
  const ProcessCounts before;

  Relay relay(config);
  ASSERT_TRUE(logs.waitFor(Level::Info, "Trying to connect to " + radar.address()));
  ASSERT_TRUE(eventually([&] { return radar.hasConnectWaiting(); }));

  stopWithin(relay);

  EXPECT_EQ(logs.count(Level::Warning, "Connection failed"), 0);
  EXPECT_EQ(linesAfter(logs, "Stopped Tcp message writer"), std::vector<std::string>{});
  EXPECT_FALSE(radar.hasConnectWaiting());
  before.expectRestored();
}

}  // namespace
}  // namespace orlim
