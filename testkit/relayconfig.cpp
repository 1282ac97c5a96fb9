/*
 * Builds the YAML text of a configuration by joining strings in a fixed order; values go in
 * without a check of their form. RelayConfig::yaml() writes section by section, and the helpers
 * turn an unset value into an empty string, so their calls can be chained without a test at each
 * one. lineOf() then maps a piece of the finished text back to its line number.
 */
#include "testkit/relayconfig.h"

#include <algorithm>

namespace orlim::kit {
namespace {

// "  key: value\n" at the given indent, nothing for an empty value.
std::string entry(const char* indent, const char* key, const std::string& value) {
  return value.empty() ? "" : indent + std::string(key) + ": " + value + "\n";
}

// "  key: [\"a\", \"b\"]\n", nothing for no list.
std::string listEntry(const char* indent, const char* key,
                      const std::optional<std::vector<std::string>>& list) {
  // Only an absent list drops the key: a list that is present but empty is written as "key: []".
  if (!list) return "";
  std::string items;
  for (const std::string& item : *list) items += (items.empty() ? "" : ", ") + quoted(item);
  return indent + std::string(key) + ": [" + items + "]\n";
}

// The dash stands at indent 2 and the port's other keys at 4, so that they belong to the same list
// item. Host and filter are written even when empty.
std::string broadcastsYaml(const std::vector<BroadcastConfig>& ports) {
  if (ports.empty()) return "broadcasts: []\n";
  std::string out = "broadcasts:\n";
  for (const BroadcastConfig& port : ports) {
    std::string filter;
    for (const std::string& pattern : port.filter) {
      filter += (filter.empty() ? "" : ", ") + quoted(pattern);
    }
    out += "  - host: " + port.host + "\n    filter: [" + filter + "]\n" +
           entry("    ", "sendTimeout", port.sendTimeout) +
           entry("    ", "maxBacklog", port.maxBacklog) +
           entry("    ", "maxClients", port.maxClients) + listEntry("    ", "allow", port.allow);
  }
  return out;
}

}  // namespace

std::string RelayConfig::yaml() const {
  std::string out;
  // The header is written only if a key follows it, so this condition must name every field that
  // the block below writes; one left out here would be lost when set alone.
  if (!radar.empty() || !connectTimeout.empty() || !idleTimeout.empty() || !control.empty() ||
      !controlSendTimeout.empty() || !controlMaxBacklog.empty() || controlAllow ||
      !controlIdleTimeout.empty()) {
    out += "connection:\n" + entry("  ", "host", radar) +
           entry("  ", "connectTimeout", connectTimeout) + entry("  ", "idleTimeout", idleTimeout) +
           entry("  ", "control", control) + entry("  ", "controlSendTimeout", controlSendTimeout) +
           entry("  ", "controlMaxBacklog", controlMaxBacklog) +
           listEntry("  ", "controlAllow", controlAllow) +
           entry("  ", "controlIdleTimeout", controlIdleTimeout);
  }
  if (broadcasts) out += broadcastsYaml(*broadcasts);
  if (!dumpFolder.empty() || !rotateTimeout.empty() || !dumpIndex.empty() || !dumpMaxAge.empty() ||
      !dumpMaxBytes.empty() || !dumpMinFree.empty()) {
    out += "dump:\n" + entry("  ", "folder", dumpFolder) +
           entry("  ", "rotateTimeout", rotateTimeout) + entry("  ", "index", dumpIndex) +
           entry("  ", "maxAge", dumpMaxAge) + entry("  ", "maxBytes", dumpMaxBytes) +
           entry("  ", "minFree", dumpMinFree);
  }
  out += entry("", "http", http) + entry("", "metrics", metrics) + entry("", "logLevel", logLevel);
  // The url alone decides on this section: a natsStream without it is not written.
  if (!natsUrl.empty()) {
    out += "nats:\n  url: " + quoted(natsUrl) + "\n" + entry("  ", "stream", natsStream);
  }
  if (syslog) {
    out += "syslog:\n" + entry("  ", "enabled", syslog->enabled) +
           entry("  ", "level", syslog->level) + entry("  ", "network", syslog->network) +
           entry("  ", "host", syslog->host) + entry("  ", "tag", syslog->tag);
  }
  return out;
}

int lineOf(const std::string& yaml, const std::string& text) {
  const std::size_t at = yaml.find(text);
  if (at == std::string::npos) return 0;
  // Counts the line breaks before the match: in "a: 1\nb: 2\n" the text "b:" is at offset 5, after
  // one break, so the result is 2.
  return 1 + static_cast<int>(std::count(yaml.begin(), yaml.begin() + static_cast<long>(at), '\n'));
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // The backslash is escaped as well as the quote, or it would start an escape sequence: a\b
    // becomes "a\\b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace orlim::kit
