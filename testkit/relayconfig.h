#pragma once
// The YAML text of a relay configuration, for the tests and tools that start
// the relay.
// Each value is written as given, as the text of a plain scalar: "100" and
// "700ms" are durations, "127.0.0.1:9000" a host (quote a value with quoted()
// where a plain scalar would read otherwise). A value left empty leaves its
// key out; a section without a value leaves out the whole section. Every
// member has an initializer of its own, so that g++ lets a designated
// initializer leave any of them out.

#include <optional>
#include <string>
#include <vector>

namespace orlim::kit {

struct BroadcastConfig {
  std::string host{};
  std::vector<std::string> filter{};  // each entry double-quoted, as "13?" needs
  std::string sendTimeout{};
  std::string maxBacklog{};
  std::string maxClients{};
  // None leaves the key out; each entry double-quoted.
  std::optional<std::vector<std::string>> allow{};
};

struct SyslogConfig {
  std::string enabled = "true";  // any truth word: "yes", "on", ...
  std::string level{};
  std::string network{};
  std::string host{};
  std::string tag{};
};

struct RelayConfig {
  // connection:
  std::string radar{};  // host
  std::string connectTimeout{};
  std::string idleTimeout{};
  std::string control{};
  std::string controlSendTimeout{};
  std::string controlMaxBacklog{};
  std::optional<std::vector<std::string>> controlAllow{};  // as BroadcastConfig::allow
  std::string controlIdleTimeout{};
  // broadcasts: none leaves the key out; an empty list is "broadcasts: []".
  std::optional<std::vector<BroadcastConfig>> broadcasts{};
  // dump:
  std::string dumpFolder{};  // folder
  std::string rotateTimeout{};
  std::string dumpMaxAge{};
  std::string dumpMaxBytes{};
  std::string dumpMinFree{};
  std::string dumpIndex{};  // index
  std::string http{};
  std::string metrics{};
  std::string logLevel{};
  std::optional<SyslogConfig> syslog{};
  // nats: (the url double-quoted)
  std::string natsUrl{};
  std::string natsStream{};

  std::string yaml() const;
};

// The line (from 1) of the first line of `yaml` that holds `text`; 0 when none does.
int lineOf(const std::string& yaml, const std::string& text);

// `text` as a double-quoted YAML scalar.
std::string quoted(const std::string& text);

}  // namespace orlim::kit
