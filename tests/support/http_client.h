#pragma once
// A small HTTP/1.1 client for tests: raw requests over one TCP connection (so
// a test controls every byte and can keep the connection alive), and curl for
// requests as a real user would make them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "e2e.h"

namespace orlim::test {

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of a header, "" when it is missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Parses a status line and header block ending in a blank line; false if malformed.
bool parseReplyHead(std::string_view head, HttpReply& reply);

class HttpClient {
 public:
  // Connects to 127.0.0.1:port, retrying until it listens or the time is up.
  explicit HttpClient(int port);
  bool connected() const { return socket_.valid(); }
  const net::Socket& socket() const { return socket_; }

  bool send(std::string_view raw);
  // Reads one reply (its body by Content-Length, none for a HEAD request);
  // nothing on timeout or when the connection ends first.
  std::optional<HttpReply> receive(bool headRequest = false,
                                   std::chrono::milliseconds timeout = kWait);
  // send + receive.
  std::optional<HttpReply> request(std::string_view raw, bool headRequest = false);
  // True when the server closes (or resets) the connection in time.
  bool closedByServer(std::chrono::milliseconds timeout = kWait);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  net::Socket socket_;
  std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host header and any extra header lines.
std::string httpRequest(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "");

// Runs `curl -sS -i <args>` and parses what it prints; nothing when curl fails.
std::optional<HttpReply> curl(const std::vector<std::string>& args);

// The value of a sample in the text of the metrics endpoint at 127.0.0.1:port,
// named with its labels as the text writes them (`orlim_radar_up`,
// `orlim_radar_held_back{by="recorder"}`); -1 when the endpoint does not
// answer or has no such sample.
long long metricSample(int port, const std::string& sample);

}  // namespace orlim::test
