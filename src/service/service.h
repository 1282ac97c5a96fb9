#pragma once
// Service and BackgroundService: how long-running components are run and
// stopped in order.
//
// The runner's task runs the service's start(); the main task calls stop() once
// at shutdown. A service may also offer a shutdown signal (HasShutdownChannel):
// the runner requests a stop on it before calling the service's stop(), so a
// service whose blocked accept fails can tell shutdown from a real failure by
// looking at the signal.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orlim {

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // Runs the service; returns only when it has ended.
  virtual void start() = 0;
  // Asks a running start() to end; returns without waiting for it.
  virtual void stop() = 0;
};

// A shutdown signal: never carries a value, closed (stop requested) once.
using ShutdownSignal = std::stop_source;

// The optional operation through which a runner finds a service's shutdown signal.
class HasShutdownChannel {
 public:
  virtual ~HasShutdownChannel() = default;
  virtual ShutdownSignal shutdownChannel() = 0;
};

// Counts one run: raised before the runner's task exists, lowered when start returns.
class WaitGroup {
 public:
  void add(int n);
  void done();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Receives the four lifecycle lines ("Starting %s", ...), each with the service name.
using LogInfo = std::function<void(const std::string& format, const std::string& name)>;

class BackgroundService {
 public:
  BackgroundService(Service& service, LogInfo logFunc);
  BackgroundService(const BackgroundService&) = delete;
  BackgroundService& operator=(const BackgroundService&) = delete;
  ~BackgroundService();

  // Logs "Stopping", closes the signal, stops the service, logs "Waiting to stop",
  // waits for start() to return, logs "Stopped". Called once, by the main task.
  void stop();

 private:
  void start();

  Service& service_;
  std::optional<ShutdownSignal> ch_;
  WaitGroup waitGroup_;
  LogInfo logFunc_;
  std::thread thread_;
};

// Wraps the service and starts it in a task of its own at once.
std::unique_ptr<BackgroundService> newBackgroundService(Service& service, LogInfo logFunc);

// Stops the runners from the last made to the first, each one only after the
// one made after it has stopped.
void stopInReverse(std::vector<std::unique_ptr<BackgroundService>>& shutdownList);

// The logger's info-level formatted operation, as the runners receive it.
LogInfo logInfo();

}  // namespace orlim
