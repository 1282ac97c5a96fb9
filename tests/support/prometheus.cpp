/*
 * Runs a Prometheus server that scrapes one target every second, and asks it for values over its
 * HTTP API. The constructor writes the configuration, starts the process and returns only once the
 * readiness page answers 200; the destructor ends the process. Queries go out through curl, and
 * the first sample's value is cut out of the JSON reply as text, which waitForValue compares until
 * it matches or time runs out.
 */
#include "prometheus.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "http_client.h"

namespace orlim::test {
namespace {

const std::filesystem::path kServer = "/usr/bin/prometheus";

// The value string of the first sample in a query reply:
// {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[<time>,"<value>"]}]}}
std::optional<std::string> firstValue(const std::string& json) {
  if (json.find("\"status\":\"success\"") == std::string::npos) return std::nullopt;
  // The bracket keeps a label called "value" from matching, because label values are strings. An
  // empty result has no such key and gives nothing.
  const std::string key = "\"value\":[";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return std::nullopt;
  // The sample time is a bare number, so the first comma followed by a quote opens the value. In
  // [1700.5,"3"] the cut starts two characters after that comma and ends before the next quote,
  // which leaves 3.
  const std::size_t open = json.find(",\"", at + key.size());
  if (open == std::string::npos) return std::nullopt;
  const std::size_t close = json.find('"', open + 2);
  if (close == std::string::npos) return std::nullopt;
  return json.substr(open + 2, close - open - 2);
}

}  // namespace

Prometheus::Prometheus(const std::string& target) {
  if (!std::filesystem::exists(kServer)) {
    throw std::runtime_error("prometheus is missing: run scripts/install-deps");
  }
  port_ = freePort();
  const std::filesystem::path config = dir_.write("prometheus.yml",
                                                  "global:\n"
                                                  "  scrape_interval: 1s\n"
                                                  "  scrape_timeout: 1s\n"
                                                  "  evaluation_interval: 1s\n"
                                                  "scrape_configs:\n"
                                                  "  - job_name: orlim\n"
                                                  "    static_configs:\n"
                                                  "      - targets: [\"" +
                                                      target + "\"]\n");
  daemon_ = std::make_unique<Process>(
      kServer,
      std::vector<std::string>{"--config.file=" + config.string(),
                               "--web.listen-address=" + loopback(port_),
                               "--storage.tsdb.path=" + (dir_ / "data").string()},
      dir_.path());
  const bool ready = eventually([&] {
    if (!daemon_->running()) return false;
    const auto reply = curl({"http://" + loopback(port_) + "/-/ready"});
    return reply && reply->status == 200;
  });
  if (!ready) throw std::runtime_error("prometheus did not start: " + daemon_->output());
}

Prometheus::~Prometheus() {
  // There is no null check because a constructor that throws gets no destructor call, and one that
  // finishes has set daemon_.
  daemon_->terminate();
  daemon_.reset();  // reaps it
}

std::optional<std::string> Prometheus::query(const std::string& expr) const {
  // curl escapes the braces, quotes and spaces of the expression, and --get puts the result into
  // the URL instead of a request body.
  const auto reply = curl({"--get", "--data-urlencode", "query=" + expr,
                           "http://" + loopback(port_) + "/api/v1/query"});
  if (!reply || reply->status != 200) return std::nullopt;
  return firstValue(reply->body);
}

bool Prometheus::waitForValue(const std::string& expr, const std::string& value,
                              std::chrono::milliseconds timeout) const {
  // This compares text, not numbers: a reply of 1 matches "1" but not "1.0". A failed or empty
  // query equals no string, so polling goes on.
  return eventually([&] { return query(expr) == value; }, timeout);
}

}  // namespace orlim::test
