#pragma once
// The relay under soak: orlim-proxy started on a configuration of its own in a
// folder of the check's (configuration, logs, dump files), with the figures
// read from outside: descriptors and memory from /proc, clients and the radar
// link from its status service.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "child.h"

namespace orlim::soak {

struct RelaySetup {
  int radarPort = 0;                       // where the radar listens
  int connectTimeoutMs = 0;                // pause between the link's attempts
  long rotateMs = 3'600'000;               // dump.rotateTimeout
  std::optional<unsigned long> openFiles;  // the descriptor limit, when lowered
};

// What /info says.
struct Info {
  int bcast = 0;
  bool radar = false;
};

class Relay {
 public:
  // Writes the configuration into `dir` and starts the relay; nothing, with
  // `error` set, when the start fails.
  static std::unique_ptr<Relay> start(const std::filesystem::path& program,
                                      const std::filesystem::path& dir, const RelaySetup& setup,
                                      std::string& error);

  // Starts the relay again on the same configuration, after the last one has
  // ended. Each run logs to a file of its own.
  bool restart(std::string& error);

  int bcastPort() const { return bcastPort_; }
  int controlPort() const { return controlPort_; }
  std::filesystem::path dumps() const { return dir_ / "dumps"; }
  tools::Child& process() { return *child_; }
  bool running() { return child_ && child_->running(); }

  std::optional<int> descriptors() const { return tools::openDescriptors(child_->pid()); }
  std::optional<long> rssKiB() const { return tools::rssKiB(child_->pid()); }
  // Asks the status service; nothing when it does not answer within `timeout`.
  std::optional<Info> info(std::chrono::milliseconds timeout) const;

  // Waits until the log holds `text` `count` times.
  bool waitForLog(const std::string& text, int count, std::chrono::milliseconds timeout) {
    return child_->waitForOutput(text, timeout, count);
  }
  // SIGTERM: the exit status, or nothing when it did not end in time.
  std::optional<int> stop();
  // SIGTERM, as the end of a check: empty when the relay ended with status 0,
  // else the fault. With `mustBeRunning`, a relay that had already ended is
  // the fault, and it is not stopped.
  std::string stopFault(bool mustBeRunning = false);
  // kill -9.
  void kill() { child_->kill(); }
  // "the relay ...", with the last lines of its log.
  std::string describeEnd(const std::string& what) const;

 private:
  Relay(std::filesystem::path program, std::filesystem::path dir, RelaySetup setup);

  std::filesystem::path program_;
  std::filesystem::path dir_;
  RelaySetup setup_;
  int bcastPort_ = 0, controlPort_ = 0, httpPort_ = 0;
  int runs_ = 0;
  std::unique_ptr<tools::Child> child_;
};

}  // namespace orlim::soak
