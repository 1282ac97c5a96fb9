// The NATS output and orlim-tap against a real nats-server with JetStream on
// loopback: frames from the radar reach a tap's client whole and in order, a
// stream replays what was published while no tap ran, an outage of the
// server costs the relay's own ports nothing and is logged once, and the
// relay starts with the server down.

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"
#include "natsserver.h"
#include "outputs/natslink.h"

namespace orlim::test {
namespace {

constexpr std::uint8_t kProbe = 99;  // frames sent until the path is known to be open
constexpr std::uint8_t kData = 7;

// The relay with a silent fake radar, a broadcast port and a control port,
// publishing to `url` (and to `stream`, when given).
struct NatsRelay {
  Listener radar;
  net::Socket link;
  int broadcastPort = freePort();
  int controlPort = freePort();
  int metricsPort = freePort();
  std::unique_ptr<Process> proxy;

  NatsRelay(const TempDir& dir, const std::string& url, const std::string& stream) {
    RelayConfig config;
    config.radar = radar.address();
    config.connectTimeout = "1h";
    config.control = loopback(controlPort);
    config.http = loopback(freePort());
    config.dumpFolder = (dir / "dumps").string();
    config.logLevel = "info";
    config.metrics = loopback(metricsPort);
    config.broadcasts =
        std::vector<BroadcastConfig>{{.host = loopback(broadcastPort), .filter = {"*"}}};
    std::string yaml = config.yaml() + "nats:\n  url: " + quoted(url) + "\n";
    if (!stream.empty()) yaml += "  stream: " + stream + "\n";
    proxy = startProxy(dir, yaml);
    EXPECT_TRUE(eventually([&] { return proxy->catchesSignal(SIGTERM); })) << proxy->output();
    link = radar.accept();
    EXPECT_TRUE(link.valid()) << proxy->output();
  }

  // A counter of the metrics endpoint; nothing when the scrape fails or lacks it.
  std::optional<std::uint64_t> metric(const std::string& name) const {
    HttpClient client(metricsPort);
    const std::optional<HttpReply> reply = client.request(httpRequest("GET", "/metrics"));
    if (!reply) return std::nullopt;
    const std::size_t at = reply->body.find("\n" + name + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(reply->body.substr(at + name.size() + 2));
  }

  ~NatsRelay() {
    if (proxy->running()) proxy->signal(SIGTERM);
    EXPECT_EQ(proxy->waitExit(), 0) << proxy->output();
  }
};

// What the stream holds, asked of the server by a client of its own.
class StreamWatch {
 public:
  StreamWatch(const std::string& url, std::string stream) : stream_(std::move(stream)) {
    std::string error;
    link_ = NatsLink::open({url, "", "", "test"}, error);
    EXPECT_TRUE(link_) << error;
    if (link_) js_ = openJetStream(*link_, nullptr, error);
  }

  // The number of messages stored; 0 while the stream is missing or unreachable.
  std::uint64_t messages() const {
    if (!js_) return 0;
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js_.get(), stream_.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    const std::uint64_t count = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return count;
  }

  // Sends probe frames on `link`, one at a time, until the stream has grown
  // by one: from then on the relay's path to the stream is open. Returns the
  // count stored then.
  std::uint64_t probe(const net::Socket& link) const {
    const std::uint64_t before = messages();
    std::uint64_t now = before;
    const bool open = eventually([&] {
      if (!sendFrame(link, frame(kProbe, {1, 2, 3}))) return false;
      return eventually([&] { return (now = messages()) > before; }, 1s);
    });
    EXPECT_TRUE(open) << "the relay's frames never reached the stream";
    return now;
  }

 private:
  std::string stream_;
  std::unique_ptr<NatsLink> link_;
  JetStream js_;
};

std::vector<TcpMessage> numbered(std::uint32_t count, std::uint32_t first = 1) {
  std::vector<TcpMessage> frames;
  for (std::uint32_t n = first; n < first + count; ++n) {
    frames.push_back(
        frame(kData, withNumber(pattern(100 + n % 900, static_cast<std::uint8_t>(n)), n)));
  }
  return frames;
}

// Reads frames until the first that is no probe.
std::optional<TcpMessage> firstAfterProbes(const net::Socket& client) {
  for (;;) {
    std::optional<TcpMessage> m = readFrame(client);
    if (!m || m->type() != kProbe) return m;
  }
}

// The frames of every dump file in `folder`, in name order.
std::vector<TcpMessage> dumpedFrames(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".eth") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<TcpMessage> frames;
  for (const auto& path : files) {
    const std::string bytes = readFile(path);
    std::size_t at = 0;
    while (bytes.size() - at >= kHeaderSize) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
      const std::size_t size = kHeaderSize + bodyLengthOf(p);
      if (bytes.size() - at < size) break;
      frames.push_back(TcpMessage::copyOf({p, size}));
      at += size;
    }
  }
  return frames;
}

std::vector<TcpMessage> withoutProbes(const std::vector<TcpMessage>& frames) {
  std::vector<TcpMessage> kept;
  for (const TcpMessage& f : frames) {
    if (f.type() != kProbe) kept.push_back(f);
  }
  return kept;
}

// Replays the whole stream into dump files with orlim-tap until `count`
// frames other than probes are there, and returns those.
std::vector<TcpMessage> replayed(const TempDir& dir, const std::string& url, std::size_t count) {
  const std::filesystem::path folder = dir / "replay";
  Process tap(toolPath("orlim-tap"),
              {"-nats", url, "-stream", "RADAR", "-seq", "1", "-dump", folder.string()});
  std::vector<TcpMessage> frames;
  EXPECT_TRUE(eventually([&] {
    frames = withoutProbes(dumpedFrames(folder));
    return frames.size() >= count;
  })) << frames.size()
      << " of " << count << "\n"
      << tap.output();
  tap.signal(SIGINT);
  EXPECT_EQ(tap.waitExit(), 0) << tap.output();
  return withoutProbes(dumpedFrames(folder));
}

class NatsE2E : public ::testing::TestWithParam<bool> {};  // with a stream, or core NATS

TEST_P(NatsE2E, RadarFramesReachATapClientWholeAndInOrder) {
  const bool withStream = GetParam();
  const std::string stream = withStream ? "RADAR" : "";
  TempDir dir;
  NatsServer server;
  server.start();
  NatsRelay relay(dir, server.url(), stream);
  // The relay makes the stream with its first frame; the tap needs it to exist.
  if (withStream) StreamWatch(server.url(), stream).probe(relay.link);
  const int tapPort = freePort();
  std::vector<std::string> args{"-nats", server.url(), "-listen", loopback(tapPort)};
  if (withStream) args.insert(args.end(), {"-stream", stream});
  Process tap(toolPath("orlim-tap"), args);
  const net::Socket client = connectWithRetry(tapPort);
  ASSERT_TRUE(client.valid()) << tap.output();

  // Probes until one comes through: the relay and the tap are both subscribed and connected.
  std::optional<TcpMessage> first;
  ASSERT_TRUE(eventually([&] {
    if (!sendFrame(relay.link, frame(kProbe, {9}))) return false;
    first = readFrame(client, 500ms);
    return first.has_value();
  })) << relay.proxy->output()
      << tap.output();

  const std::vector<TcpMessage> frames = numbered(500);
  for (const TcpMessage& f : frames) ASSERT_TRUE(sendFrame(relay.link, f));
  std::optional<TcpMessage> got = firstAfterProbes(client);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(got) << "frame " << i << " never came\n" << tap.output();
    ASSERT_EQ(bytesOf(*got), bytesOf(frames[i])) << "frame " << i;
    if (i + 1 < frames.size()) got = readFrame(client);
  }
  tap.signal(SIGTERM);
  EXPECT_EQ(tap.waitExit(), 0) << tap.output();
  EXPECT_EQ(relay.proxy->countOutput("NATS output: dropping frames"), 0) << relay.proxy->output();
}

INSTANTIATE_TEST_SUITE_P(CoreAndStream, NatsE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stream" : "Core"; });

// A tap started after the frames were published replays them from the
// stream's start into dump files, control frames among them.
TEST(NatsStream, ReplaysFromTheStartWhatWasPublishedWhileNoTapRan) {
  TempDir dir;
  NatsServer server;
  server.start();
  NatsRelay relay(dir, server.url(), "RADAR");
  StreamWatch watch(server.url(), "RADAR");
  const std::uint64_t probes = watch.probe(relay.link);

  const std::vector<TcpMessage> frames = numbered(300);
  for (const TcpMessage& f : frames) ASSERT_TRUE(sendFrame(relay.link, f));
  ASSERT_TRUE(eventually([&] { return watch.messages() >= probes + frames.size(); }))
      << watch.messages() << "\n"
      << relay.proxy->output();
  // Sent once the radar's frames are stored, so that it comes after them.
  const net::Socket control = connectWithRetry(relay.controlPort);
  const TcpMessage command = frame(42, pattern(20, 5));
  ASSERT_TRUE(sendFrame(control, command));
  ASSERT_TRUE(eventually([&] { return watch.messages() >= probes + frames.size() + 1; }));

  const std::vector<TcpMessage> dumped = replayed(dir, server.url(), frames.size() + 1);
  ASSERT_EQ(dumped.size(), frames.size() + 1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(bytesOf(dumped[i]), bytesOf(frames[i])) << "frame " << i;
  }
  EXPECT_EQ(bytesOf(dumped.back()), bytesOf(command));
}

// The server stops mid-stream: the broadcast port goes on, the frames for
// NATS are dropped and counted with one warning, and publishing resumes once
// the server is back on the same port and store.
TEST(NatsStream, AnOutageCostsTheRelayNothingAndIsLoggedOnce) {
  TempDir dir;
  NatsServer server;
  server.start();
  NatsRelay relay(dir, server.url(), "RADAR");
  const net::Socket client = connectWithRetry(relay.broadcastPort);
  ASSERT_TRUE(client.valid());
  // Frames go to the clients registered when they are sent.
  ASSERT_TRUE(relay.proxy->waitForOutput("Connected to broadcast server from"));
  {
    StreamWatch watch(server.url(), "RADAR");
    watch.probe(relay.link);
  }

  server.stop();
  const std::vector<TcpMessage> frames = numbered(200);
  for (const TcpMessage& f : frames) ASSERT_TRUE(sendFrame(relay.link, f));
  std::optional<TcpMessage> got = firstAfterProbes(client);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(got) << "broadcast frame " << i << " never came\n" << relay.proxy->output();
    ASSERT_EQ(bytesOf(*got), bytesOf(frames[i])) << "broadcast frame " << i;
    if (i + 1 < frames.size()) got = readFrame(client);
  }
  ASSERT_TRUE(relay.proxy->waitForOutput("NATS output: dropping frames: "))
      << relay.proxy->output();

  server.start();  // the same port and store
  StreamWatch watch(server.url(), "RADAR");
  watch.probe(relay.link);
  ASSERT_TRUE(relay.proxy->waitForOutput("NATS output: publishing again, "))
      << relay.proxy->output();
  EXPECT_EQ(relay.proxy->countOutput("NATS output: dropping frames: "), 1) << relay.proxy->output();
  EXPECT_EQ(relay.proxy->countOutput("NATS output: publishing again, "), 1);

  // The count covers the frames sent while the server was down (some may have
  // gone out before the client library saw the loss) and the probes after.
  const std::string out = relay.proxy->output();
  const std::size_t at = out.find("publishing again, ") + std::string("publishing again, ").size();
  const std::uint64_t lost = std::stoull(out.substr(at));
  EXPECT_GE(lost, 1u) << out;
  EXPECT_LE(lost, frames.size() + 1000) << out;
  EXPECT_NE(out.find(std::to_string(lost) + " frames dropped"), std::string::npos) << out;
  EXPECT_EQ(relay.metric("orlim_nats_dropped_frames_total"), lost);
  // Acknowledged: the probes before the outage and at least the one after it.
  EXPECT_TRUE(
      eventually([&] { return relay.metric("orlim_nats_acknowledged_frames_total") >= 2u; }));
  EXPECT_GE(relay.metric("orlim_nats_published_frames_total"), 2u);
}

// No server at the start: the relay runs, relays, and publishes once one comes up.
TEST(NatsStream, TheRelayStartsWithTheServerDown) {
  TempDir dir;
  NatsServer server;  // not started yet: its port refuses
  NatsRelay relay(dir, server.url(), "RADAR");
  const net::Socket client = connectWithRetry(relay.broadcastPort);
  ASSERT_TRUE(client.valid()) << relay.proxy->output();
  ASSERT_TRUE(relay.proxy->waitForOutput("Connected to broadcast server from"));
  const std::vector<TcpMessage> frames = numbered(50);
  for (const TcpMessage& f : frames) ASSERT_TRUE(sendFrame(relay.link, f));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::optional<TcpMessage> got = readFrame(client);
    ASSERT_TRUE(got) << relay.proxy->output();
    ASSERT_EQ(bytesOf(*got), bytesOf(frames[i]));
  }
  ASSERT_TRUE(relay.proxy->waitForOutput("NATS output: dropping frames: not connected"))
      << relay.proxy->output();

  server.start();
  StreamWatch watch(server.url(), "RADAR");
  watch.probe(relay.link);
  EXPECT_TRUE(relay.proxy->waitForOutput("NATS output: created stream RADAR"));
  EXPECT_TRUE(relay.proxy->waitForOutput("NATS output: publishing again, "));
  EXPECT_EQ(relay.proxy->countOutput("NATS output: dropping frames: "), 1) << relay.proxy->output();
}

// Three servers on loopback with the stream replicated on all three: with
// one of them stopped, the relay's frames still reach the stream.
TEST(NatsCluster, AReplicatedStreamTakesFramesWithOneServerStopped) {
  TempDir dir;
  NatsServer n1("n1"), n2("n2"), n3("n3");
  const std::vector<int> routes{n1.routePort(), n2.routePort(), n3.routePort()};
  for (NatsServer* server : {&n1, &n2, &n3}) server->start(routes);
  const std::string all = n1.url() + "," + n2.url() + "," + n3.url();

  {
    // Made beforehand with three replicas; the relay uses it as it finds it.
    std::string error;
    std::unique_ptr<NatsLink> link = NatsLink::open({all, "", "", "test"}, error);
    ASSERT_TRUE(link) << error;
    JetStream js = openJetStream(*link, nullptr, error);
    ASSERT_TRUE(js) << error;
    const char* subjects[] = {"orlim.>"};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "RADAR";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = 3;
    // The cluster elects its leader for JetStream a moment after the servers are up.
    natsStatus s = NATS_OK;
    ASSERT_TRUE(eventually([&] {
      jsStreamInfo* info = nullptr;
      s = js_AddStream(&info, js.get(), &config, nullptr, nullptr);
      if (info != nullptr) jsStreamInfo_Destroy(info);
      return s == NATS_OK;
    })) << natsErrorText(s);
  }

  NatsRelay relay(dir, all, "RADAR");
  StreamWatch watch(all, "RADAR");
  watch.probe(relay.link);

  n1.stop();
  // Frames sent while the client moves to another server or the stream elects
  // a new leader may be dropped; once a probe gets through, none may be.
  const std::uint64_t stored = watch.probe(relay.link);
  const std::vector<TcpMessage> frames = numbered(200);
  for (const TcpMessage& f : frames) ASSERT_TRUE(sendFrame(relay.link, f));
  ASSERT_TRUE(eventually([&] { return watch.messages() >= stored + frames.size(); }))
      << watch.messages() << " of " << stored + frames.size() << "\n"
      << relay.proxy->output();
  const std::vector<TcpMessage> dumped = replayed(dir, all, frames.size());
  ASSERT_EQ(dumped.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(bytesOf(dumped[i]), bytesOf(frames[i])) << "frame " << i;
  }
  EXPECT_FALSE(relay.proxy->output().find("created stream") != std::string::npos);
}

// Settings that can never work end the start with status 2 and say why;
// a server that is merely down does not (above).
TEST(NatsSettings, AFileThatCannotBeReadEndsTheStart) {
  struct Case {
    const char* key;
    const char* error;
    bool folder;  // the path names a folder rather than nothing
  };
  for (const Case& c : {Case{"tls", "NATS output: SSL Error", false},
                        Case{"credentials", "NATS output: credentials file ", false},
                        Case{"credentials", ": not a file", true}}) {
    TempDir dir;
    if (c.folder) std::filesystem::create_directory(dir / "missing-file");
    RelayConfig config;
    config.radar = Listener().address();
    config.control = loopback(freePort());
    config.http = loopback(freePort());
    config.dumpFolder = (dir / "dumps").string();
    config.logLevel = "info";
    const std::string yaml = config.yaml() + "nats:\n  url: nats://127.0.0.1:1\n  " + c.key + ": " +
                             (dir / "missing-file").string() + "\n";
    std::unique_ptr<Process> proxy = startProxy(dir, yaml);
    EXPECT_EQ(proxy->waitExit(), 2) << proxy->output();
    EXPECT_NE(proxy->output().find(c.error), std::string::npos) << proxy->output();
  }
}

// Servers that take the connection and never say a word hold nothing back:
// the NATS output connects in a task of its own, the radar link comes up and
// frames flow at once, and a SIGTERM meanwhile ends the relay in order.
TEST(NatsConnection, ServersThatNeverAnswerDoNotHoldTheStartBack) {
  TempDir dir;
  std::vector<Listener> silent(5);  // the kernel takes the connections; nobody speaks
  std::string url;
  for (const Listener& l : silent) url += (url.empty() ? "" : ",") + ("nats://" + l.address());
  NatsRelay relay(dir, url, "");
  const net::Socket client = connectWithRetry(relay.broadcastPort);
  ASSERT_TRUE(client.valid()) << relay.proxy->output();
  ASSERT_TRUE(relay.proxy->waitForOutput("Connected to broadcast server from"));
  ASSERT_TRUE(sendFrame(relay.link, frame(kData, {1, 2, 3})));
  ASSERT_TRUE(readFrame(client)) << relay.proxy->output();
  // A round over five silent servers takes five connect timeouts of 2 s.
  EXPECT_EQ(relay.proxy->countOutput("NATS output: cannot connect"), 0) << relay.proxy->output();
  relay.proxy->signal(SIGTERM);
  EXPECT_EQ(relay.proxy->waitExit(), 0) << relay.proxy->output();
}

// Each way the first connection fails is logged once, with the reason the
// library or the server gives, and never with the password.
TEST(NatsConnection, AFailedConnectionSaysWhy) {
  TempDir serverDir;
  const int port = freePort();
  Process server(natsServerPath(), {"-a", "127.0.0.1", "-p", std::to_string(port), "--user",
                                    "relay", "--pass", "right-secret"});
  ASSERT_TRUE(eventually([&] { return connectOnce(port).valid(); })) << server.output();
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"nats://relay:wrong-secret@127.0.0.1:" + std::to_string(port), "Authorization Violation"},
      {"tls://relay:right-secret@127.0.0.1:" + std::to_string(port),
       "Secure Connection not available"},
      {"nats://127.0.0.1:" + std::to_string(freePort()), "No server available for connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    NatsRelay relay(dir, c.url, "");
    ASSERT_TRUE(relay.proxy->waitForOutput("NATS output: cannot connect to "))
        << relay.proxy->output();
    const std::string out = relay.proxy->output();
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << "a password in the log: " << out;
  }
}

// With a stream, it is made as soon as the output first connects, before any frame.
TEST(NatsStream, TheStreamIsMadeAtTheFirstConnection) {
  TempDir dir;
  NatsServer server;
  server.start();
  NatsRelay relay(dir, server.url(), "EARLY");
  EXPECT_TRUE(relay.proxy->waitForOutput("NATS output: created stream EARLY"))
      << relay.proxy->output();
  EXPECT_EQ(relay.metric("orlim_nats_published_frames_total"), 0u);
}

// Usage errors: exit status 2 and one line naming the problem.
TEST(TapUsage, RefusesBadArgumentsWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::string url = "nats://127.0.0.1:1";
  const Case cases[] = {
      {{"-listen", "127.0.0.1:1"}, "-nats URL is required"},
      {{"-nats", "nats://u:pw@host:x", "-listen", ":1"},
       "-nats: \"nats://***@host:x\" is not a server URL"},
      {{"-nats", url}, "give one of -listen HOST:PORT and -dump FOLDER"},
      {{"-nats", url, "-listen", ":1", "-dump", "d"}, "give one of -listen"},
      {{"-nats", url, "-dump", "d", "-from", "2021-03-15T08:42:17Z"},
       "-from and -seq go with -stream"},
      {{"-nats", url, "-dump", "d", "-stream", "S", "-seq", "1", "-from", "2021-03-15T08:42:17Z"},
       "give -from or -seq, not both"},
      {{"-nats", url, "-dump", "d", "-stream", "S", "-from", "yesterday"},
       "-from: \"yesterday\" is not an RFC 3339 time"},
      {{"-nats", url, "-dump", "d", "-stream", "S", "-seq", "0"},
       "-seq: \"0\" is not a stream sequence of 1 or more"},
      {{"-nats", url, "-dump", "d", "-types", "1,256"}, "-types: \"256\" is not a type code"},
      {{"-nats", url, "-dump", "d", "-types", "1,,2"}, "-types: \"\" is not a type code"},
      {{"-nats", url, "-listen", ":1", "-rotate", "1h"}, "-rotate and -index go with -dump"},
      {{"-nats", url, "-dump", "d", "-rotate", "soon"}, "-rotate: \"soon\" is not a duration"},
      {{"-nats", url, "-dump", "d", "-subject", "a.*"}, "-subject: \"a.*\" holds a wildcard"},
      {{"-nats", url, "-dump", "d", "-bogus"}, "unknown option -bogus"},
      {{"-nats", url, "-dump", "d", "extra"}, "unexpected argument \"extra\""},
      {{"-nats", url, "-dump"}, "-dump needs a value"},
  };
  for (const Case& c : cases) {
    Process tap(toolPath("orlim-tap"), c.args);
    EXPECT_EQ(tap.waitExit(), 2) << c.error << "\n" << tap.output();
    EXPECT_NE(tap.output().find(std::string("orlim-tap: ") + c.error), std::string::npos)
        << tap.output();
  }
}

}  // namespace
}  // namespace orlim::test
