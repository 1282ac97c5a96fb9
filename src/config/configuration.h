#pragma once
// The configuration record and its YAML decoder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/syslog.h"

namespace orlim {

struct BroadcastConfig {
  std::string host;
  std::vector<std::string> filter;
};

struct Configuration {
  struct ConnectionGroup {
    std::string radarHost;            // connection.host
    std::int64_t connectTimeout = 0;  // connection.connectTimeout, milliseconds
    std::string controlServer;        // connection.control
  } connection;
  std::vector<BroadcastConfig> bcast;  // broadcasts
  struct DumpGroup {
    std::string folder;              // dump.folder
    std::int64_t rotateTimeout = 0;  // dump.rotateTimeout, milliseconds
  } dump;
  std::string httpHost;  // http
  std::string logLevel;  // logLevel
  using SyslogGroup = SyslogSettings;
  SyslogGroup syslog;
};

// Decodes the text of a configuration file. On failure returns false and sets
// `error` to the decoder's text (a syntax error naming its line, or the list of
// values of the wrong kind, one line each).
bool decodeConfiguration(std::string_view text, Configuration& config, std::string& error);

}  // namespace orlim
