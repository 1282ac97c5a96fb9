/*
 * Sends raw HTTP text and parses the replies, over a kept connection or from what curl prints.
 * HttpClient collects bytes in pending_ through fill, and receive cuts one reply off its front, so
 * bytes of a following reply wait there for the next call. Both ways share parseReplyHead, which
 * stores header names in lower case; the lookups lower their key to match. Replies on one
 * connection are received in the order of their requests.
 */
#include "http_client.h"

#include <poll.h>

#include <algorithm>
#include <cctype>

namespace orlim::test {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast comes first because tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  const std::string key = lower(name);
  // The first of repeated headers wins, and an empty value looks like a missing header; hasHeader
  // tells the two apart.
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return "";
}

bool HttpReply::hasHeader(std::string_view name) const {
  const std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

bool parseReplyHead(std::string_view head, HttpReply& reply) {
  std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  reply.statusLine = std::string(head.substr(0, end));
  // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11.
  if (!reply.statusLine.starts_with("HTTP/1.") || reply.statusLine.size() < 12) return false;
  reply.status = std::stoi(reply.statusLine.substr(9, 3));
  reply.headers.clear();
  for (std::size_t pos = end + 2; pos < head.size();) {
    end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    reply.headers.emplace_back(lower(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

HttpClient::HttpClient(int port) : socket_(connectWithRetry(port)) {}

bool HttpClient::send(std::string_view raw) {
  return net::writeAll(socket_.fd(), raw.data(), raw.size()).ok();
}

bool HttpClient::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buf[4096];
    const net::IoResult r = net::readSome(socket_.fd(), buf, sizeof buf);
    if (!r.ok() || r.bytes == 0) return false;
    pending_.append(buf, r.bytes);
    return true;
  }
}

std::optional<HttpReply> HttpClient::receive(bool headRequest, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpReply reply;
  if (!parseReplyHead(std::string_view(pending_).substr(0, headEnd + 4), reply)) {
    return std::nullopt;
  }
  // The head leaves pending_ before the body is complete, so after a timeout below another receive
  // cannot resume this reply.
  pending_.erase(0, headEnd + 4);
  const std::string length = reply.header("Content-Length");
  // A reply to HEAD may announce a Content-Length without sending a body; waiting for those bytes
  // would run into the timeout.
  const std::size_t size = headRequest || length.empty() ? 0 : std::stoul(length);
  while (pending_.size() < size) {
    if (!fill(deadline)) return std::nullopt;
  }
  reply.body = pending_.substr(0, size);
  pending_.erase(0, size);
  return reply;
}

std::optional<HttpReply> HttpClient::request(std::string_view raw, bool headRequest) {
  if (!send(raw)) return std::nullopt;
  return receive(headRequest);
}

bool HttpClient::closedByServer(std::chrono::milliseconds timeout) {
  return closedByPeer(socket_, timeout);
}

std::string httpRequest(std::string_view method, std::string_view target,
                        std::string_view extraHeaders) {
  std::string raw;
  raw += method;
  raw += ' ';
  raw += target;
  raw += " HTTP/1.1\r\nHost: localhost\r\n";
  // Extra headers must each end in CRLF, since the next line adds just the blank line that closes
  // the head.
  raw += extraHeaders;
  raw += "\r\n";
  return raw;
}

std::optional<HttpReply> curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "-i", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  Process process("/usr/bin/curl", all);
  // An empty optional also differs from 0, so a curl still running after the wait counts as
  // failed; its own limit of 20 seconds is shorter than that wait.
  if (process.waitExit() != 0) return std::nullopt;
  const std::string out = process.output();
  const std::size_t headEnd = out.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpReply reply;
  if (!parseReplyHead(std::string_view(out).substr(0, headEnd + 4), reply)) return std::nullopt;
  reply.body = out.substr(headEnd + 4);
  return reply;
}

long long metricSample(int port, const std::string& sample) {
  const std::optional<HttpReply> reply = HttpClient(port).request(httpRequest("GET", "/metrics"));
  if (!reply) return -1;
  const std::string text = "\n" + reply->body;
  // The newline added in front lets the first line match too, and the newline and blank around the
  // name keep orlim_radar_up from matching a longer name. The value starts after both, 16
  // characters past the match for this name of 14.
  const std::size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + sample.size() + 2));
}

}  // namespace orlim::test
