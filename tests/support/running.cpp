#include "running.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace orlim::test {

std::unique_ptr<RunningProxy> startRunning(const TempDir& dir, const std::string& yaml,
                                           Output output, bool linkLogged) {
  auto r = std::make_unique<RunningProxy>();
  const std::string config = yaml +
                             "connection:\n"
                             "  host: " +
                             r->radar.address() +
                             "\n"
                             "  connectTimeout: 1h\n"
                             "  control: 127.0.0.1:" +
                             std::to_string(freePort()) +
                             "\n"
                             "dump:\n"
                             "  folder: " +
                             (dir / "dumps").string() +
                             "\n"
                             "http: 127.0.0.1:" +
                             std::to_string(freePort()) + "\n";
  r->proxy = output == Output::File ? startProxy(dir, config) : startProxyOnTerminal(dir, config);
  Process& p = *r->proxy;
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
