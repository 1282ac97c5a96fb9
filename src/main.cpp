// orlim-proxy: reads the command line and the configuration, builds the relay,
// waits for SIGINT or SIGTERM, and stops the relay.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/net.h"
#include "base/version.h"
#include "config/cli.h"
#include "config/configuration.h"
#include "log/log.h"
#include "log/syslog.h"
#include "relay.h"
#include "service/liveness.h"
#include "service/servicemanager.h"

namespace orlim {
namespace {

// The configuration file, open from loading until the very end of the shutdown.
struct ConfigFile {
  int fd = -1;
  ~ConfigFile() = default;  // closed explicitly as the last shutdown step
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string readAll(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error is ignored: what came before it is decoded
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Configuration load(const std::string& programName, const CommandLine& cli, ConfigFile& file) {
  if (cli.configFile.empty()) log::panic("No configuration file provided");
  file.fd = ::open(cli.configFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    const int err = errno;
    log::panic("open " + cli.configFile + ": " + net::errorText(err));
  }
  log::infof("Loading configuration from {}", cli.configFile);
  Configuration config;
  std::string error;
  if (!decodeConfiguration(readAll(file.fd), config, error)) log::panic(error);
  if (config.syslog.enabled) setupSyslog(config.syslog, programName);
  log::Level level;
  if (!log::parseLevel(config.logLevel, level, error)) log::panic(error);
  log::setThreshold(level);
  return config;
}

// SIGINT and SIGTERM, caught from the moment the wiring is done. The handler only
// posts a semaphore; later signals are counted and ignored.
sem_t termSemaphore;

void onTerminate(int) { sem_post(&termSemaphore); }

void catchTermination() {
  sem_init(&termSemaphore, 0, 0);
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  // The handler may run on any task: SA_RESTART keeps their blocking calls
  // (accept, connect, read, write) from failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void waitForTermination() {
  while (sem_wait(&termSemaphore) != 0 && errno == EINTR) {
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
  const Configuration config = load(programName, cli, file);
  Relay relay(config);
  // Without NOTIFY_SOCKET there is no manager, and nothing below differs.
  const std::unique_ptr<ServiceManager> manager = ServiceManager::fromEnvironment();
  catchTermination();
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
