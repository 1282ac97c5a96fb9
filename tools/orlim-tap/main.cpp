// orlim-tap: serves the frames that orlim-proxy publishes to NATS on a local
// TCP port, as a broadcast port does, or records them in dump files.
//
// SIGINT and SIGTERM are blocked before any task starts, so every task the
// library or the servers start inherits the mask, and the main task alone
// takes them, with sigwait.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/version.h"
#include "frame/queues.h"
#include "log/log.h"
#include "options.h"
#include "recorder/tcpmessagewriter.h"
#include "relay/broadcastserver.h"
#include "service/service.h"
#include "subscriber.h"

namespace {

void fail(std::string_view text) {
  const std::string line = fmt::format("orlim-tap: {}\n", text);
  orlim::writeStderr(line);
}

int run(int argc, char** argv) {
  orlim::tap::Options options;
  std::string error;
  if (!orlim::tap::parseOptions(argc, argv, options, error)) {
    fail(error + " (see orlim-tap --help)");
    return 2;
  }
  if (options.help) {
    std::fputs(orlim::tap::kHelp, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("orlim-tap %s\n", orlim::GitVersion);
    return 0;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  orlim::MessageChannel frames(orlim::kQueueCapacity);
  std::unique_ptr<orlim::Service> consumer;
  if (!options.listen.empty()) {
    // Every type the subscriber lets through.
    consumer = orlim::createBroadcastServer({.host = options.listen, .allowedTags = {"*"}}, frames);
  } else {
    consumer = orlim::createMessageWriter(options.dump, options.rotate, frames,
                                          orlim::systemDumpClock(), options.index);
  }
  auto runner = orlim::newBackgroundService(*consumer, orlim::logInfo());

  orlim::tap::Subscriber subscriber(options, frames);
  bool fatal = false;
  std::string lastError;
  const timespec retryPause{1, 0};
  while (!subscriber.open(error, fatal)) {
    if (fatal) {
      fail(error);
      subscriber.close();
      runner->stop();
      return 1;
    }
    // The same failure again is not repeated in the log.
    if (error != lastError) orlim::log::warnf("orlim-tap: {}; trying again every second", error);
    lastError = error;
    if (sigtimedwait(&signals, nullptr, &retryPause) > 0) {
      subscriber.close();
      runner->stop();
      return 0;
    }
  }
  if (!lastError.empty()) orlim::log::infof("orlim-tap: subscribed");
  int signal = 0;
  sigwait(&signals, &signal);
  subscriber.close();
  runner->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { orlim::exitProcess(run(argc, argv)); }
