#pragma once
// A real syslog daemon for tests: rsyslogd in the foreground with a
// configuration of its own in a temporary folder. It listens on a Unix
// datagram socket in that folder and on a UDP and a TCP port on 127.0.0.1,
// and writes every message it receives, exactly as received, to a file.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace orlim::test {

class Rsyslog {
 public:
  // Starts the daemon and waits until all three inputs take messages.
  Rsyslog();
  ~Rsyslog();  // stops the daemon (killing it if it does not end)
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  // Ends the daemon (it removes its socket) and starts it again on the same
  // socket path and ports.
  void stop();
  void start();

  std::string socketPath() const { return (dir_ / "log.sock").string(); }
  std::string udpAddress() const { return "127.0.0.1:" + std::to_string(udpPort_); }
  std::string tcpAddress() const { return "127.0.0.1:" + std::to_string(tcpPort_); }

  // Every message received so far, one per line as "<priority>|<message as received>"
  // (control characters arrive unchanged).
  std::vector<std::string> received() const;
  // The received lines that hold `text`.
  std::vector<std::string> receivedWith(const std::string& text) const;
  // Waits until `count` received lines hold `text`.
  bool waitFor(const std::string& text, int count = 1) const;

 private:
  TempDir dir_;
  int udpPort_ = 0;
  int tcpPort_ = 0;
  int probes_ = 0;
  std::unique_ptr<Process> daemon_;
};

// A test with a daemon of its own.
class SyslogDaemon : public ::testing::Test {
 protected:
  Rsyslog daemon;
};

// The time stamps of received messages, as regular expressions: the local
// form's ("Mar  4 10:20:30") and the network form's (RFC 3339).
inline const std::string kStamp = R"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d)";
inline const std::string kRfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

}  // namespace orlim::test
