#pragma once
// HttpServer: the HTTP status service. "/info" answers a JSON status report
// (clients of the first broadcast port, control and radar links, used and free
// space of the dump folder, uptime), "/version" the version text.
//
// The HTTP machinery (RouteServer, HttpSession) lives in its own files; this
// header includes no networking library, so its users compile quickly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/linkstatus.h"
#include "service/service.h"
#include "status/info.h"
#include "status/spacesurvey.h"

namespace orlim {

class RouteServer;

class HttpServer : public Service {
 public:
  // `bcast` may be null (no broadcast port configured): "bcast" is then 0.
  // `measure` gives the dump folder's figures; by default measureFolder(path).
  HttpServer(std::string host, std::string path, std::string appVersion, const ClientCounter* bcast,
             const LinkStatus& control, const LinkStatus& radarClient, SpaceMeasure measure = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "Http server (<address as configured>)".
  std::string name() const override;
  // Listens and serves in the calling task until stop() or a failure to serve.
  void start() override;
  // Orderly shutdown: stop listening, close idle connections, let requests in
  // progress finish. Returns at once; start() returns when it is done.
  void stop() override;

  // The status report as of now, with the dump folder's figures `space`:
  // what "/info" encodes.
  Info info(const SpaceFigures& space) const;

 private:
  const std::string host_;
  const std::string path_;
  const std::string appVersion_;
  const ClientCounter* const bcast_;
  const LinkStatus& control_;
  const LinkStatus& radarClient_;
  const std::chrono::steady_clock::time_point startTime_;
  std::unique_ptr<RouteServer> srv_;
};

// The status service listening at `host` ("" is port 80 of every interface);
// its start time is now.
std::unique_ptr<HttpServer> createHttpServer(const std::string& host, const std::string& path,
                                             const std::string& appVersion,
                                             const ClientCounter* bcast, const LinkStatus& control,
                                             const LinkStatus& radarClient);

}  // namespace orlim
