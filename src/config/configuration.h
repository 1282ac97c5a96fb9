#pragma once
// The configuration record and its YAML decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/allowlist.h"
#include "log/syslog.h"

namespace orlim {

// The default backlog limit of a client whose port has a send timeout.
inline constexpr std::uint64_t kDefaultMaxBacklog = 4ull << 20;

// Every member has an initializer, so that a designated initializer may leave
// any of them out.
struct BroadcastConfig {
  std::string host{};
  std::vector<std::string> filter{};
  // Opt-in limits; the defaults are the port that waits for its slowest client
  // and takes every client from everywhere.
  std::int64_t sendTimeout = 0;      // sendTimeout, milliseconds; 0: none
  std::uint64_t maxBacklog = 0;      // maxBacklog, bytes; 0: none (kDefaultMaxBacklog
                                     // when sendTimeout is set and this is absent)
  std::uint64_t maxClients = 0;      // maxClients; 0: no limit
  std::optional<AllowList> allow{};  // allow; absent: every peer
  int hostLine = 0;                  // the line of `host` in the file; 0: absent
};

struct Configuration {
  struct ConnectionGroup {
    std::string radarHost;            // connection.host
    std::int64_t connectTimeout = 0;  // connection.connectTimeout, milliseconds
    std::int64_t idleTimeout = 0;     // connection.idleTimeout, milliseconds; 0: no watchdog
    std::string controlServer;        // connection.control
    // The control client's opt-in limits, as those of a broadcast port.
    std::int64_t controlSendTimeout = 0;    // connection.controlSendTimeout, milliseconds
    std::uint64_t controlMaxBacklog = 0;    // connection.controlMaxBacklog, bytes
    std::optional<AllowList> controlAllow;  // connection.controlAllow
    // connection.controlIdleTimeout, milliseconds: a control client from which
    // nothing has come for this long is dropped; 0: never.
    std::int64_t controlIdleTimeout = 0;
    int controlLine = 0;  // the line of `control` in the file; 0: absent
  } connection;
  std::vector<BroadcastConfig> bcast;  // broadcasts
  struct DumpGroup {
    std::string folder;              // dump.folder
    std::int64_t rotateTimeout = 0;  // dump.rotateTimeout, milliseconds
    bool index = false;              // dump.index: an index file beside each dump file
    // Retention; 0 (the key absent) removes nothing for that reason.
    std::int64_t maxAge = 0;     // dump.maxAge, milliseconds since a file last changed
    std::uint64_t maxBytes = 0;  // dump.maxBytes, the dump files and their index files
    std::uint64_t minFree = 0;   // dump.minFree, free bytes to keep on the file system
  } dump;
  std::string httpHost;     // http
  std::string metricsHost;  // metrics; empty: no metrics endpoint
  // The NATS output; with `url` empty nothing is published and no connection is made.
  struct NatsGroup {
    std::string url;                // nats.url: one or more server URLs, comma-separated
    std::string subject = "orlim";  // nats.subject: the prefix of every subject
    std::string stream;             // nats.stream; empty: core NATS publishing
    std::int64_t maxAge = 0;        // nats.maxAge, milliseconds; 0: no limit
    std::uint64_t maxBytes = 0;     // nats.maxBytes; 0: no limit
    std::string credentials;        // nats.credentials: a credentials file
    std::string tls;                // nats.tls: a CA file; set: the connection uses TLS
  } nats;
  std::string logLevel;  // logLevel
  using SyslogGroup = SyslogSettings;
  SyslogGroup syslog;
};

// Decodes the text of a configuration file. On failure returns false and sets
// `error` to the decoder's text (a syntax error naming its line, or the list of
// values of the wrong kind, one line each).
bool decodeConfiguration(std::string_view text, Configuration& config, std::string& error);

}  // namespace orlim
