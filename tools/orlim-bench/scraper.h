#pragma once
// A scraper of the relay's metrics endpoint, as a monitoring system with a
// scrape interval of one second would be: a thread that asks for "/metrics"
// on loopback every second, on a fresh connection each time, and reads the
// whole reply. It counts the scrapes that got a whole reply with status 200,
// and keeps the first failure of the others.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orlim::bench {

// One scrape of 127.0.0.1:port on a connection of its own: empty when the
// whole reply came with status 200, or what went wrong. `refused` tells
// whether the connection was refused; `body`, when given, gets the reply's body.
std::string scrapeMetrics(int port, const std::stop_token& stop, bool& refused,
                          std::string* body = nullptr);

class Scraper {
 public:
  // Starts scraping 127.0.0.1:port at once; until the endpoint first takes a
  // connection, a refused one is taken for an endpoint that does not listen
  // yet, and tried again soon.
  explicit Scraper(int port);
  ~Scraper();  // stops the thread and waits for it (thread_ goes first)
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  struct Tally {
    std::uint64_t scrapes = 0;  // whole replies with status 200
    std::uint64_t failed = 0;
    std::string firstError;  // of the first failed scrape
  };
  Tally tally() const;

 private:
  void run(const std::stop_token& stop);

  const int port_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  Tally tally_;
  std::jthread thread_;  // last: it starts when everything else is ready
};

}  // namespace orlim::bench
