/*
 * Cuts a comma-separated server list into trimmed entries, which are then either checked or
 * redacted. The check works from the left: it takes off the scheme, then the user part, and tests
 * what remains as host and port. An entry that fails is named in the error through the same
 * redaction that the log text uses.
 */
#include "base/natsurl.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orlim {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool isPort(std::string_view s) {
  int number = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  // The number must fill the whole text: "4222x" stops at the x and fails. from_chars accepts a
  // minus sign, which the lower bound turns away.
  return ec == std::errc{} && end == s.data() + s.size() && number >= 1 && number <= 65535;
}

// A colon passes, since the inside of an IPv6 bracket is tested here too.
bool isHost(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
    return static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '/' || ch == '@' ||
           ch == '[' || ch == ']';
  });
}

// After the scheme and the user part: host, host:port, [v6] or [v6]:port.
bool isHostAndPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || !isHost(s.substr(1, close - 1))) return false;
    const std::string_view rest = s.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return isHost(s);
  return isHost(s.substr(0, colon)) && isPort(s.substr(colon + 1));
}

std::size_t hostStart(std::string_view url) {
  const auto scheme = url.find("://");
  return scheme == std::string_view::npos ? 0 : scheme + 3;
}

bool isServerUrl(std::string_view url) {
  const std::size_t start = hostStart(url);
  if (start > 0) {
    const std::string_view scheme = url.substr(0, start - 3);
    if (scheme != "nats" && scheme != "tls") return false;
  }
  std::string_view rest = url.substr(start);
  // The last '@' ends the user part, so a password may hold one itself: "u:p@q@host:4222" leaves
  // "host:4222".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return isHostAndPort(rest);
}

// The server as an error shows it: a user name and password stay out of the log.
std::string withoutUserInfo(std::string_view url) {
  const std::size_t start = hostStart(url);
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

}  // namespace

std::vector<std::string> splitNatsUrls(std::string_view list) {
  std::vector<std::string> urls;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trimmed(list.substr(0, comma));
    if (!entry.empty()) urls.emplace_back(entry);
    // Must come before the prefix is removed: npos + 1 wraps to 0, nothing would be removed, and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return urls;
}

std::string redactedNatsUrls(std::string_view list) {
  std::string out;
  for (const std::string& url : splitNatsUrls(list)) {
    out += (out.empty() ? "" : ",") + withoutUserInfo(url);
  }
  return out;
}

std::string natsUrlsError(std::string_view list) {
  const std::vector<std::string> urls = splitNatsUrls(list);
  if (urls.empty()) return "no server URL";
  for (const std::string& url : urls) {
    if (!isServerUrl(url)) {
      return "\"" + withoutUserInfo(url) +
             "\" is not a server URL [nats:// or tls://][user[:password]@]host[:port]";
    }
  }
  return {};
}

}  // namespace orlim
