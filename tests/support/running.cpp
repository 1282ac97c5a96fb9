/*
 * Brings up a proxy against a fake radar in a fixed order: the listener exists before the
 * configuration names its address, and the link is accepted after the signal handlers are in
 * place.
 */
#include "running.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace orlim::test {

std::unique_ptr<RunningProxy> startRunning(const TempDir& dir, RelayConfig config, Output output,
                                           bool linkLogged) {
  auto r = std::make_unique<RunningProxy>();
  config.radar = r->radar.address();
  config.connectTimeout = "1h";
  if (config.control.empty()) config.control = loopback(freePort());
  config.dumpFolder = (dir / "dumps").string();
  if (config.http.empty()) config.http = loopback(freePort());
  const std::string yaml = config.yaml();
  r->proxy = startProxy(dir, yaml, output);
  Process& p = *r->proxy;
  // Until a handler is installed, SIGINT or SIGTERM would end the process by default action,
  // without its shutdown.
  EXPECT_TRUE(eventually([&] { return p.catchesSignal(SIGINT) && p.catchesSignal(SIGTERM); }))
      << p.output();
  r->link = r->radar.accept();
  EXPECT_TRUE(r->link.valid()) << p.output();
  if (linkLogged) {
    EXPECT_TRUE(p.waitForOutput("Connection established")) << p.output();
  }
  return r;
}

}  // namespace orlim::test
