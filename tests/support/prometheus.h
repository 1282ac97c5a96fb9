#pragma once
// A real Prometheus server for tests: the daemon in the foreground on
// 127.0.0.1 with a configuration, a port and a storage folder of its own,
// scraping one target every second. Values are read back through its HTTP
// query API, as a monitoring user would.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "e2e.h"

namespace orlim::test {

class Prometheus {
 public:
  // Starts the server scraping `target` ("host:port", path "/metrics") and
  // waits until it is ready to answer queries.
  explicit Prometheus(const std::string& target);
  ~Prometheus();  // stops the server (killing it if it does not end)
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  int port() const { return port_; }
  // The value of the first sample that the instant query `expr` gives now
  // (as the API writes it: "1", "42", "NaN"); nothing when the query gives no
  // sample or fails.
  std::optional<std::string> query(const std::string& expr) const;
  // Waits until `expr` gives `value`.
  bool waitForValue(const std::string& expr, const std::string& value,
                    std::chrono::milliseconds timeout = kWait) const;
  // Everything the server has logged so far.
  std::string output() const { return daemon_->output(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> daemon_;
};

}  // namespace orlim::test
