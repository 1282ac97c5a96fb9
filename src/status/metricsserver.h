#pragma once
// MetricsServer: the metrics endpoint. "/metrics" answers the text that the
// relay's exposition gives at the time of the request, in the text format
// that monitoring systems scrape; every other path 404. Its HTTP machinery,
// limits and shutdown are the status service's (RouteServer), on a listener
// and a thread of its own.
//
// This header includes no networking library, so its users compile quickly.

#include <functional>
#include <memory>
#include <string>

#include "service/service.h"

namespace orlim {

class RouteServer;

// The content type of the text exposition format, version 0.0.4.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsServer : public Service {
 public:
  // The exposition, rendered on the service's thread for each request.
  using Render = std::function<std::string()>;

  MetricsServer(std::string host, Render render);
  ~MetricsServer() override;
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // "Metrics server (<address as configured>)".
  std::string name() const override;
  // Listens and serves in the calling task until stop() or a failure to serve.
  void start() override;
  // Orderly shutdown, as the status service's. Returns at once; start()
  // returns when it is done.
  void stop() override;

 private:
  const std::string host_;
  std::unique_ptr<RouteServer> srv_;
};

}  // namespace orlim
