#pragma once
// The servers of a NATS output or subscription, as a comma-separated list of
// URLs: split, and checked before the client library is given them, so that
// a mistyped server is an error at start and not a link that never comes up.

#include <string>
#include <string_view>
#include <vector>

namespace orlim {

// The server URLs of a comma-separated list, each trimmed; empty entries left out.
std::vector<std::string> splitNatsUrls(std::string_view list);

// Empty when every server of `list` is [nats:// or tls://][user[:password]@]host[:port]
// (an IPv6 host in brackets) and there is at least one; otherwise what is wrong,
// naming the bad server without its user name and password.
std::string natsUrlsError(std::string_view list);

// The servers of `list` as the log shows them: comma-separated, each user
// name and password replaced by "***".
std::string redactedNatsUrls(std::string_view list);

}  // namespace orlim
