// orlim-proxy: reads the command line and the configuration, builds the relay,
// waits for SIGINT or SIGTERM, and stops the relay.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/relay.h"
#include "base/fatal.h"
#include "base/net.h"
#include "base/version.h"
#include "config/cli.h"
#include "config/configfile.h"
#include "config/configuration.h"
#include "log/log.h"
#include "log/syslog.h"
#include "service/liveness.h"
#include "service/servicemanager.h"

namespace orlim {
namespace {

bool terminationRequested();

// Reads and decodes the configuration, sets up syslog forwarding and the log
// threshold. Nothing when a termination signal came while a pipe was waited for.
std::optional<Configuration> load(const std::string& programName, const CommandLine& cli,
                                  ConfigFile& file) {
  if (cli.configFile.empty()) log::panic("No configuration file provided");
  std::string text;
  std::string error;
  if (!file.read(cli.configFile, text, error, terminationRequested)) {
    if (error.empty()) return std::nullopt;
    log::panic(error);
  }
  log::infof("Loading configuration from {}", cli.configFile);
  Configuration config;
  if (!decodeConfiguration(text, config, error)) log::panic(error);
  if (config.syslog.enabled) setupSyslog(config.syslog, programName);
  log::Level level;
  if (!log::parseLevel(config.logLevel, level, error)) log::panic(error);
  log::setThreshold(level);
  return config;
}

// SIGINT, SIGTERM and SIGHUP, caught from the very start of the process, so
// that a signal during start-up ends it in order once the wiring is done. The
// handler only counts the signal and posts a semaphore; the main task does the
// rest. Termination signals after the first are ignored.
sem_t signalSemaphore;
std::atomic<int> terminations{0};
std::atomic<int> hangups{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted from a signal handler");

void onSignal(int sig) {
  (sig == SIGHUP ? hangups : terminations).fetch_add(1, std::memory_order_relaxed);
  sem_post(&signalSemaphore);
}

bool terminationRequested() { return terminations.load(std::memory_order_relaxed) > 0; }

// A task that the system will not make (its limit of tasks reached, as under
// systemd's TasksMax) ends the start with a line that says so and status 2,
// wherever it is found; anything else that ends here is a fault, and aborts.
void onUncaughtException() {
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_unavailable_try_again) {
        log::panic(noTaskText("the relay", EAGAIN));
      }
    } catch (...) {
    }
  }
  std::abort();
}

void catchSignals() {
  sem_init(&signalSemaphore, 0, 0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // The handler may run on any task: SA_RESTART keeps their blocking calls
  // (accept, connect, read, write) from failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A peer or a log reader that has gone makes a write fail with EPIPE, which
  // every write handles, rather than end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

// Returns at the first SIGINT or SIGTERM; a SIGHUP is only logged.
void waitForTermination() {
  int hangupsLogged = 0;
  for (;;) {
    while (sem_wait(&signalSemaphore) != 0 && errno == EINTR) {
    }
    if (terminations.load(std::memory_order_relaxed) > 0) return;
    for (const int h = hangups.load(std::memory_order_relaxed); hangupsLogged < h;
         ++hangupsLogged) {
      log::warnf("Received SIGHUP, ignored: the configuration is read only at start");
    }
  }
}

// Every client holds a descriptor, and the usual soft limit of 1,024 is far
// below what the system allows a process: take all of it. Nothing here uses
// select(), so descriptor numbers above 1,023 are safe.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int run(const std::string& programName, const std::vector<std::string>& args) {
  std::set_terminate(onUncaughtException);
  catchSignals();
  raiseDescriptorLimit();
  // Under a file size limit a dump write then fails with EFBIG and is handled
  // like any failed write, rather than ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const CommandLine cli = parseCommandLine(programName, args);
  if (cli.version) {
    const std::string banner = versionBanner();
    writeStderr(banner);
    return 0;
  }
  ConfigFile file;
  const std::optional<Configuration> config = load(programName, cli, file);
  if (!config) return 0;  // asked to end before anything was started
  Relay relay(*config);
  // Without NOTIFY_SOCKET there is no manager, and nothing below differs.
  const std::unique_ptr<ServiceManager> manager = ServiceManager::fromEnvironment();
  std::optional<ServiceNotifier> notifier;
  if (manager) {
    manager->ready();
    Liveness liveness;
    relay.watchTasks(liveness);
    notifier.emplace(
        *manager, [&relay] { return relay.serviceStatus(); }, std::move(liveness));
  }
  waitForTermination();
  if (manager) {
    notifier.reset();  // before the relay it reports on, and the last of its notifications
    manager->stopping();
  }
  log::infof("Shutting down the app");
  relay.stop();
  file.close();
  return 0;
}

}  // namespace
}  // namespace orlim

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string programName = argc > 0 ? argv[0] : "orlim-proxy";
  orlim::exitProcess(orlim::run(programName, args));
}
