// The opt-in limits of slow and unwanted consumers in the configuration: the
// size notation, and the decoding of the keys that set the limits.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/yamlvalue.h"
#include "configs.h"

namespace orlim {
namespace {

Configuration decodeOk(const std::string& yaml) {
  Configuration c;
  std::string error;
  EXPECT_TRUE(decodeConfiguration(yaml, c, error)) << yaml << "\n" << error;
  return c;
}

std::string decodeError(const std::string& yaml) {
  Configuration c;
  std::string error;
  EXPECT_FALSE(decodeConfiguration(yaml, c, error)) << yaml;
  return error;
}

// Whether the list lets in a peer at this address (IPv4 or IPv6 text).
bool permits(const AllowList& list, const std::string& address) {
  sockaddr_storage storage{};
  sockaddr_in in{};
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    std::memcpy(&storage, &in, sizeof in);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr), 1) << address;
    in6.sin6_family = AF_INET6;
    std::memcpy(&storage, &in6, sizeof in6);
  }
  return list.permits(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(SizeNotation, ReadsANumberWithAUnit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;  // nothing: refused
  };
  const Case cases[] = {
      {"512B", 512},
      {"0B", 0},  // a size, though no limit may be 0
      {"512KiB", 512ull << 10},
      {"4MiB", 4ull << 20},
      {"1GiB", 1ull << 30},
      {"2TiB", 2ull << 40},
      {"1KB", 1'000},
      {"4MB", 4'000'000},
      {"500GB", 500'000'000'000},
      {"3TB", 3'000'000'000'000},
      {"1.5GiB", 3ull << 29},
      {"0.5KiB", 512},
      {".5KiB", 512},
      {"1.KiB", 1024},
      {"1.25KB", 1250},
      {"007MB", 7'000'000},
      {"4.000000000000000000000000KiB", 4096},  // zeros past what is kept
      {"9223372036854775807B", INT64_MAX},
      {"8388607TiB", (8388607ull << 40)},
      // A fraction of a byte.
      {"1.5B", std::nullopt},
      {"1.1KiB", std::nullopt},
      {"0.0001KB", std::nullopt},
      {"1.0000000000000000000001KiB", std::nullopt},
      // Above the signed 64-bit range.
      {"9223372036854775808B", std::nullopt},
      {"8388608TiB", std::nullopt},
      {"9223372036854775.808KB", std::nullopt},
      {"99999999999999999999999999999TB", std::nullopt},
      // No unit, or none of these.
      {"4096", std::nullopt},
      {"4", std::nullopt},
      {"4M", std::nullopt},
      {"4mib", std::nullopt},
      {"4Mib", std::nullopt},
      {"4MIB", std::nullopt},
      {"4kB", std::nullopt},
      {"4b", std::nullopt},
      {"4EiB", std::nullopt},
      {"4MiBs", std::nullopt},
      {"4MiB4KiB", std::nullopt},
      // Not a plain decimal number.
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {".MiB", std::nullopt},
      {"-4MiB", std::nullopt},
      {"+4MiB", std::nullopt},
      {"4 MiB", std::nullopt},
      {" 4MiB", std::nullopt},
      {"1_024B", std::nullopt},
      {"0x10KiB", std::nullopt},
      {"1e3KB", std::nullopt},
      {"1.5.5KiB", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml::parseSizeBytes(c.text), c.bytes) << c.text;
}

// Every value of one kind, written to a key of a broadcast port and to the
// control client's key of the same kind.
std::string bothKeys(const char* broadcastKey, const char* controlKey, const std::string& value) {
  return std::string("connection:\n  ") + controlKey + ": " + value +
         "\nbroadcasts:\n  - host: :1\n    " + broadcastKey + ": " + value + "\n";
}

TEST(ConsumerLimits, SendTimeoutsAreDurations) {
  struct Case {
    const char* value;
    std::int64_t millis;
  };
  const Case cases[] = {
      {"500", 500},     {"500ms", 500},
      {"2s", 2000},     {"1m30s", 90'000},
      {"'1.5s'", 1500}, {"1.9", 1},
      {"0", 0},         {"0s", 0},
      {"~", 0},         {"-0.5", 0},
      {"0x10", 16},     {"1_000", 1000},
      {"2e3", 2000},    {"1e300", yaml::kMaxDurationMillis},
  };
  for (const Case& c : cases) {
    const Configuration conf = decodeOk(bothKeys("sendTimeout", "controlSendTimeout", c.value));
    EXPECT_EQ(conf.bcast.at(0).sendTimeout, c.millis) << c.value;
    EXPECT_EQ(conf.connection.controlSendTimeout, c.millis) << c.value;
  }
}

// The idle control client's limit: a duration like the send timeouts, absent for none.
TEST(ControlIdle, ControlIdleTimeoutIsANonNegativeDuration) {
  EXPECT_EQ(decodeOk("connection: {controlIdleTimeout: 30s}\n").connection.controlIdleTimeout,
            30'000);
  EXPECT_EQ(decodeOk("connection: {controlIdleTimeout: ~}\n").connection.controlIdleTimeout, 0);
  EXPECT_EQ(decodeOk("connection: {host: ':1'}\n").connection.controlIdleTimeout, 0);
  for (const char* bad : {"-1s", "'5000'", "soon"}) {
    const std::string error = decodeError(std::string("connection:\n  controlIdleTimeout: ") + bad);
    EXPECT_NE(error.find("line 2: cannot decode"), std::string::npos) << error;
    EXPECT_NE(error.find("as a non-negative duration (connection.controlIdleTimeout)"),
              std::string::npos)
        << error;
  }
}

// The radar watchdog's limit: a duration like the send timeouts, 0 or absent for none.
TEST(RadarWatchdog, IdleTimeoutIsANonNegativeDuration) {
  EXPECT_EQ(decodeOk("connection: {idleTimeout: 5s}\n").connection.idleTimeout, 5000);
  EXPECT_EQ(decodeOk("connection: {idleTimeout: 250}\n").connection.idleTimeout, 250);
  EXPECT_EQ(decodeOk("connection: {idleTimeout: ~}\n").connection.idleTimeout, 0);
  EXPECT_EQ(decodeOk("connection: {host: ':1'}\n").connection.idleTimeout, 0);
  for (const char* bad : {"-1s", "'5000'", "soon", "[1]"}) {
    const std::string error = decodeError(std::string("connection:\n  idleTimeout: ") + bad);
    EXPECT_NE(error.find("line 2: cannot decode"), std::string::npos) << error;
    EXPECT_NE(error.find("as a non-negative duration (connection.idleTimeout)"), std::string::npos)
        << error;
  }
}

TEST(ConsumerLimits, BacklogsAreSizes) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"1", 1},
      {"4194304", 4194304},
      {"0x100000", 1 << 20},
      {"1_048_576", 1 << 20},
      {"512KiB", 512 << 10},
      {"4MiB", 4 << 20},
      {"\"1GiB\"", 1 << 30},
      {"'500GB'", 500'000'000'000},
      {"1.5GiB", 3ull << 29},
      {"1B", 1},
      {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    const Configuration conf = decodeOk(bothKeys("maxBacklog", "controlMaxBacklog", c.value));
    EXPECT_EQ(conf.bcast.at(0).maxBacklog, c.bytes) << c.value;
    EXPECT_EQ(conf.connection.controlMaxBacklog, c.bytes) << c.value;
  }
}

TEST(ConsumerLimits, MaxClientsIsACount) {
  struct Case {
    const char* value;
    std::uint64_t clients;
  };
  const Case cases[] = {
      {"0", 0}, {"1", 1}, {"10", 10}, {"0x10", 16}, {"1_000", 1000}, {"~", 0}, {"-0", 0},
  };
  for (const Case& c : cases) {
    const std::string yaml =
        std::string("broadcasts: [{host: \":1\", maxClients: ") + c.value + "}]";
    EXPECT_EQ(decodeOk(yaml).bcast.at(0).maxClients, c.clients) << c.value;
  }
}

TEST(ConsumerLimits, AllowListsLetInTheirPeersOnly) {
  struct Case {
    const char* value;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"[\"10.0.0.0/8\", 192.0.2.7, \"::1\", 'fd00::/8']",
       {"10.1.2.3", "192.0.2.7", "::1", "fd00::5", "::ffff:10.9.8.7"},
       {"11.0.0.1", "192.0.2.8", "::2", "fe00::1"}},
      {"\n      - 127.0.0.1\n      - ::ffff:192.0.2.0/120\n",
       {"127.0.0.1", "::ffff:127.0.0.1", "192.0.2.99", "::ffff:192.0.2.1"},
       {"127.0.0.2", "192.0.3.1"}},
      // An empty list is written on purpose: nobody.
      {"[]", {}, {"127.0.0.1", "::1", "::ffff:127.0.0.1"}},
  };
  for (const Case& c : cases) {
    const Configuration conf = decodeOk(bothKeys("allow", "controlAllow", c.value));
    for (const std::optional<AllowList>& list :
         {conf.bcast.at(0).allow, conf.connection.controlAllow}) {
      ASSERT_TRUE(list) << c.value;
      for (const std::string& peer : c.in) EXPECT_TRUE(permits(*list, peer)) << c.value << peer;
      for (const std::string& peer : c.out) EXPECT_FALSE(permits(*list, peer)) << c.value << peer;
    }
  }
  // A null is the key left out: every peer, as without an allow list.
  const Configuration none = decodeOk(bothKeys("allow", "controlAllow", "~"));
  EXPECT_FALSE(none.bcast.at(0).allow);
  EXPECT_FALSE(none.connection.controlAllow);
}

TEST(ConsumerLimits, ErrorsNameTheLineTheValueAndTheKey) {
  const std::string error = decodeError(R"(connection:
  controlSendTimeout: -1s
  controlMaxBacklog: 0
  controlAllow: [localhost]
broadcasts:
  - host: :1
    sendTimeout: soon
    maxBacklog: 4 MiB
    maxClients: -1
    allow:
      - 10.0.0.0/8
      - 2001:db8:aaaa:bbbb::/129
      - 10.0.0.256
      - ~
      - [10.0.0.1]
  - host: :2
    allow: 10.0.0.1
)");
  EXPECT_EQ(error,
            "yaml: decoding errors:\n"
            "  line 2: cannot decode !!str \"-1s\" as a non-negative duration "
            "(connection.controlSendTimeout)\n"
            "  line 3: cannot decode !!int \"0\" as a size of at least 1 byte "
            "(connection.controlMaxBacklog)\n"
            "  line 4: cannot decode !!str \"localhost\" as an address or prefix "
            "(connection.controlAllow)\n"
            "  line 7: cannot decode !!str \"soon\" as a non-negative duration "
            "(broadcasts[].sendTimeout)\n"
            "  line 8: cannot decode !!str \"4 MiB\" as a size of at least 1 byte "
            "(broadcasts[].maxBacklog)\n"
            "  line 9: cannot decode !!int \"-1\" as a non-negative integer "
            "(broadcasts[].maxClients)\n"
            "  line 12: cannot decode !!str \"2001:db8:aaaa:bbbb::/129\" as an address or prefix "
            "(broadcasts[].allow)\n"
            "  line 13: cannot decode !!str \"10.0.0.256\" as an address or prefix "
            "(broadcasts[].allow)\n"
            "  line 14: cannot decode !!null \"~\" as an address or prefix (broadcasts[].allow)\n"
            "  line 15: cannot decode !!seq as an address or prefix (broadcasts[].allow)\n"
            "  line 17: cannot decode !!str \"10.0.0.1\" as a list of addresses "
            "(broadcasts[].allow)");
}

TEST(ConsumerLimits, EveryKeyRefusesWhatItsKindIsNot) {
  struct Case {
    const char* value;
    const char* kind;  // as the error words it
  };
  const Case timeouts[] = {
      {"-1", "!!int \"-1\" as a non-negative duration"},
      {"-500ms", "!!str \"-500ms\" as a non-negative duration"},
      {"-1.5", "!!float \"-1.5\" as a non-negative duration"},
      {"-.inf", "!!float \"-.inf\" as a non-negative duration"},
      {"'500'", "!!str \"500\" as a non-negative duration"},
      {"500 ms", "!!str \"500 ms\" as a non-negative duration"},
      {"yes", "!!bool \"yes\" as a non-negative duration"},
      {".nan", "!!float \".nan\" as a non-negative duration"},
      {"[1s]", "!!seq as a non-negative duration"},
  };
  const Case backlogs[] = {
      {"0", "!!int \"0\" as a size of at least 1 byte"},
      {"0B", "!!str \"0B\" as a size of at least 1 byte"},
      {"-1", "!!int \"-1\" as a size of at least 1 byte"},
      {"-4MiB", "!!str \"-4MiB\" as a size of at least 1 byte"},
      {"1.5", "!!float \"1.5\" as a size of at least 1 byte"},
      {"1e6", "!!float \"1e6\" as a size of at least 1 byte"},
      {".inf", "!!float \".inf\" as a size of at least 1 byte"},
      {"1.5B", "!!str \"1.5B\" as a size of at least 1 byte"},
      {"'4096'", "!!str \"4096\" as a size of at least 1 byte"},
      {"4M", "!!str \"4M\" as a size of at least 1 byte"},
      {"4mib", "!!str \"4mib\" as a size of at least 1 byte"},
      {"8388608TiB", "!!str \"8388608TiB\" as a size of at least 1 byte"},
      {"99999999999TiB", "!!str \"9999999...\" as a size of at least 1 byte"},
      {"9223372036854775808", "!!int \"9223372...\" as a size of at least 1 byte"},
      {"on", "!!bool \"on\" as a size of at least 1 byte"},
      {"{a: 1}", "!!map as a size of at least 1 byte"},
  };
  for (const Case& c : timeouts) {
    const std::string error = decodeError(bothKeys("sendTimeout", "controlSendTimeout", c.value));
    EXPECT_NE(error.find(c.kind + std::string(" (connection.controlSendTimeout)")),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(c.kind + std::string(" (broadcasts[].sendTimeout)")), std::string::npos)
        << error;
  }
  for (const Case& c : backlogs) {
    const std::string error = decodeError(bothKeys("maxBacklog", "controlMaxBacklog", c.value));
    EXPECT_NE(error.find(c.kind + std::string(" (connection.controlMaxBacklog)")),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(c.kind + std::string(" (broadcasts[].maxBacklog)")), std::string::npos)
        << error;
  }
  const Case counts[] = {
      {"-1", "!!int \"-1\""},
      {"1.5", "!!float \"1.5\""},
      {"2e1", "!!float \"2e1\""},
      {"'3'", "!!str \"3\""},
      {"ten", "!!str \"ten\""},
      {"true", "!!bool \"true\""},
      {"9223372036854775808", "!!int \"9223372...\""},
      {"[1]", "!!seq"},
  };
  for (const Case& c : counts) {
    const std::string error =
        decodeError(std::string("broadcasts: [{maxClients: ") + c.value + "}]\n");
    EXPECT_NE(
        error.find(c.kind + std::string(" as a non-negative integer (broadcasts[].maxClients)")),
        std::string::npos)
        << error;
  }
  const Case lists[] = {
      {"10.0.0.1", "!!str \"10.0.0.1\" as a list of addresses"},
      {"{a: 1}", "!!map as a list of addresses"},
      {"[10.0.0.0/33]", "!!str \"10.0.0.0/33\" as an address or prefix"},
      {"['::/129']", "!!str \"::/129\" as an address or prefix"},
      {"[10.0.0.0/]", "!!str \"10.0.0.0/\" as an address or prefix"},
      {"[radar.example]", "!!str \"radar.example\" as an address or prefix"},
      {"['']", "!!str \"\" as an address or prefix"},
      {"[\"fe80::1%eth0\"]", "!!str \"fe80::1%eth0\" as an address or prefix"},
      {"[10]", "!!int \"10\" as an address or prefix"},
      {"[{a: 1}]", "!!map as an address or prefix"},
  };
  for (const Case& c : lists) {
    const std::string error = decodeError(bothKeys("allow", "controlAllow", c.value));
    EXPECT_NE(error.find(c.kind + std::string(" (connection.controlAllow)")), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.kind + std::string(" (broadcasts[].allow)")), std::string::npos)
        << error;
  }
}

TEST(ConsumerLimits, ASendTimeoutBringsTheDefaultBacklog) {
  struct Case {
    std::string timeout;  // empty: left out
    std::string backlog;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"500ms", "", kDefaultMaxBacklog},
      {"500ms", "~", kDefaultMaxBacklog},  // null: as if left out
      {"1", "", kDefaultMaxBacklog},
      {"500ms", "1KiB", 1024},
      {"500ms", "1GiB", 1 << 30},
      {"", "", 0},
      {"0", "", 0},  // a timeout of 0 is none
      {"~", "", 0},
      {"", "64KiB", 64 << 10},  // a limit alone stays what it says
  };
  for (const Case& c : cases) {
    std::string port = "host: \":1\"";
    std::string connection = "control: \":2\"";
    if (!c.timeout.empty()) {
      port += ", sendTimeout: " + c.timeout;
      connection += ", controlSendTimeout: " + c.timeout;
    }
    if (!c.backlog.empty()) {
      port += ", maxBacklog: " + c.backlog;
      connection += ", controlMaxBacklog: " + c.backlog;
    }
    const Configuration conf = decodeOk("connection: {" + connection + "}\nbroadcasts: [{" + port +
                                        "}, {host: \":3\"}]\n");
    const std::string what = "timeout '" + c.timeout + "', backlog '" + c.backlog + "'";
    EXPECT_EQ(conf.bcast.at(0).maxBacklog, c.expected) << what;
    EXPECT_EQ(conf.connection.controlMaxBacklog, c.expected) << what;
    EXPECT_EQ(conf.bcast.at(1).maxBacklog, 0u) << what;  // each port on its own
  }
  // The default follows the value that wins, after merges and duplicates.
  const Configuration merged = decodeOk(R"(
x-slow: &slow {sendTimeout: 2s}
broadcasts:
  - {<<: *slow, host: ":1"}
  - {host: ":2", sendTimeout: 2s, maxBacklog: 1KiB, maxBacklog: ~}
  - {host: ":3", sendTimeout: 2s, sendTimeout: 0}
)");
  EXPECT_EQ(merged.bcast.at(0).maxBacklog, kDefaultMaxBacklog);
  EXPECT_EQ(merged.bcast.at(1).maxBacklog, kDefaultMaxBacklog);
  EXPECT_EQ(merged.bcast.at(2).maxBacklog, 0u);
}

// Without the new keys every field keeps the value that the record starts
// with, so the ports behave as they always have.
TEST(ConsumerLimits, AbsentKeysLeaveTheRecordsDefaults) {
  const Configuration c = decodeOk(R"(
connection:
  host: 10.0.0.5:5000
  connectTimeout: 1500
  control: :5002
broadcasts:
  - host: :5001
    filter: ["*"]
  -
  - {host: ":5003", sendTimeOut: 1s, maxbacklog: 1KiB, MaxClients: 3, Allow: []}
dump: {folder: /tmp/x}
logLevel: info
)");
  const BroadcastConfig defaults;
  ASSERT_EQ(c.bcast.size(), 3u);
  for (const BroadcastConfig& b : c.bcast) {
    EXPECT_EQ(b.sendTimeout, defaults.sendTimeout);
    EXPECT_EQ(b.maxBacklog, defaults.maxBacklog);
    EXPECT_EQ(b.maxClients, defaults.maxClients);
    EXPECT_EQ(b.allow.has_value(), defaults.allow.has_value());
  }
  EXPECT_EQ(defaults.sendTimeout, 0);
  EXPECT_EQ(defaults.maxBacklog, 0u);
  EXPECT_EQ(defaults.maxClients, 0u);
  EXPECT_FALSE(defaults.allow);
  const Configuration::ConnectionGroup connection;
  EXPECT_EQ(c.connection.controlSendTimeout, connection.controlSendTimeout);
  EXPECT_EQ(c.connection.controlMaxBacklog, connection.controlMaxBacklog);
  EXPECT_EQ(c.connection.controlAllow.has_value(), connection.controlAllow.has_value());
  EXPECT_EQ(connection.controlSendTimeout, 0);
  EXPECT_EQ(connection.controlMaxBacklog, 0u);
  EXPECT_FALSE(connection.controlAllow);
}

TEST(ConsumerLimits, AGroupWrittenAgainDropsTheEarlierLimits) {
  const Configuration c = decodeOk(R"(
connection: {control: ":2", controlSendTimeout: 1s, controlAllow: ["::1"]}
connection: {control: ":2"}
)");
  EXPECT_EQ(c.connection.controlSendTimeout, 0);
  EXPECT_EQ(c.connection.controlMaxBacklog, 0u);
  EXPECT_FALSE(c.connection.controlAllow);
}

// The end-to-end tests write these keys through the test configuration: what
// it writes decodes to the values meant.
TEST(ConsumerLimits, TheTestConfigurationWritesKeysThatDecode) {
  test::RelayConfig config{
      .radar = "127.0.0.1:9000",
      .control = "127.0.0.1:9001",
      .controlSendTimeout = "750ms",
      .controlAllow = std::vector<std::string>{"127.0.0.1", "::1"},
      .broadcasts =
          std::vector<test::BroadcastConfig>{
              {.host = "127.0.0.1:9002",
               .filter = {"*"},
               .sendTimeout = "500ms",
               .maxBacklog = "64KiB",
               .maxClients = "3",
               .allow = std::vector<std::string>{"10.0.0.0/8"}},
              {.host = "127.0.0.1:9003", .filter = {"13?"}, .allow = std::vector<std::string>{}},
              {.host = "127.0.0.1:9004", .filter = {"*"}, .sendTimeout = "2s"},
          },
      .dumpFolder = "/tmp/dump",
      .logLevel = "info",
  };
  const Configuration c = decodeOk(config.yaml());
  EXPECT_EQ(c.connection.controlSendTimeout, 750);
  EXPECT_EQ(c.connection.controlMaxBacklog, kDefaultMaxBacklog);
  ASSERT_TRUE(c.connection.controlAllow);
  EXPECT_TRUE(permits(*c.connection.controlAllow, "::1"));
  EXPECT_FALSE(permits(*c.connection.controlAllow, "127.0.0.2"));
  ASSERT_EQ(c.bcast.size(), 3u);
  EXPECT_EQ(c.bcast[0].sendTimeout, 500);
  EXPECT_EQ(c.bcast[0].maxBacklog, 64u << 10);
  EXPECT_EQ(c.bcast[0].maxClients, 3u);
  ASSERT_TRUE(c.bcast[0].allow);
  EXPECT_TRUE(permits(*c.bcast[0].allow, "10.2.3.4"));
  EXPECT_FALSE(permits(*c.bcast[0].allow, "127.0.0.1"));
  ASSERT_TRUE(c.bcast[1].allow);
  EXPECT_TRUE(c.bcast[1].allow->empty());
  EXPECT_EQ(c.bcast[1].sendTimeout, 0);
  EXPECT_EQ(c.bcast[2].maxBacklog, kDefaultMaxBacklog);
  EXPECT_FALSE(c.bcast[2].allow);
}

}  // namespace
}  // namespace orlim
