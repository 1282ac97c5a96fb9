/*
 * Runs each service's start() on a thread of its own and ends it in step with the caller. The
 * constructor raises the wait group and launches the thread; stop() signals the service and blocks
 * until that thread has lowered the count. Stopping a list in reverse therefore finishes one
 * service before touching the one made before it.
 */
#include "service/service.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/fatal.h"
#include "log/log.h"

namespace orlim {

void WaitGroup::add(int n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mutex_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

BackgroundService::BackgroundService(Service& service, LogInfo logFunc)
    : service_(service), logFunc_(std::move(logFunc)) {
  if (auto* owner = dynamic_cast<HasShutdownChannel*>(&service)) {
    // Copies of a stop_source share one stop state, so a request on `ch_` reaches every token
    // taken from this source.
    ch_ = owner->shutdownChannel();
  }
  // Raised before the thread exists: a stop() that came at once would otherwise find zero and not
  // wait.
  waitGroup_.add(1);
  try {
    thread_ = std::thread([this] { start(); });
  } catch (const std::system_error& e) {
    log::panic(noTaskText(service.name(), e.code().value()));
  }
}

BackgroundService::~BackgroundService() {
  // Destroyed only after stop(), which has waited for the task's start() to return.
  if (thread_.joinable()) thread_.join();
}

void BackgroundService::start() {
  // Lowers the count as start() leaves, after the last use of the service.
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.done(); }
  } done{waitGroup_};
  const std::string name = service_.name();
  logFunc_("Starting {}", name);
  // An exception that leaves a service is a failure inside a component: it ends
  // the process with a panic entry rather than an abort without a word.
  try {
    service_.start();
  } catch (const std::system_error& e) {
    // std::thread throws this code when no thread can be started, so a service failing to start
    // its own gets the constructor's text.
    if (e.code() == std::errc::resource_unavailable_try_again) log::panic(noTaskText(name, EAGAIN));
    log::panicf("{} ended with an exception: {}", name, e.what());
  } catch (const std::exception& e) {
    log::panicf("{} ended with an exception: {}", name, e.what());
  } catch (...) {
    log::panicf("{} ended with an unknown exception", name);
  }
}

void BackgroundService::stop() {
  const std::string name = service_.name();
  logFunc_("Stopping {}", name);
  if (ch_) ch_->request_stop();
  service_.stop();
  logFunc_("Waiting to stop {}", name);
  waitGroup_.wait();
  logFunc_("Stopped {}", name);
}

void stopInReverse(std::vector<std::unique_ptr<BackgroundService>>& shutdownList) {
  for (auto it = shutdownList.rbegin(); it != shutdownList.rend(); ++it) (*it)->stop();
}

std::unique_ptr<BackgroundService> newBackgroundService(Service& service, LogInfo logFunc) {
  return std::make_unique<BackgroundService>(service, std::move(logFunc));
}

LogInfo logInfo() {
  return [](const std::string& format, const std::string& name) {
    // The finished line goes through "{}", so braces in a name are not read as a format.
    log::infof("{}", fmt::format(fmt::runtime(format), name));
  };
}

}  // namespace orlim
