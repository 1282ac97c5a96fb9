// MetricsServer: the metrics endpoint on the status service's machinery.

#include "status/metricsserver.h"

#include <optional>
#include <utility>

#include "status/routeserver.h"

namespace orlim {

namespace {

HttpRoutes metricsRoutes(MetricsServer::Render render) {
  HttpRoutes routes;
  routes.logName = "Metrics server";
  // The closure takes ownership of render, so the routes hold it for as long as the server lives.
  routes.reply = [render =
                      std::move(render)](const std::string& path) -> std::optional<HttpResponse> {
    // Returning nothing makes RouteServer's router send its own 404.
    if (path != "/metrics") return std::nullopt;
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, kMetricsContentType);
    // The text is built on the thread that also accepts connections, so a slow render holds up
    // every other client.
    res.body() = render();
    return res;
  };
  return routes;
}

}  // namespace

MetricsServer::MetricsServer(std::string host, Render render)
    : host_(std::move(host)),
      srv_(std::make_unique<RouteServer>(host_, metricsRoutes(std::move(render)))) {}

MetricsServer::~MetricsServer() = default;

std::string MetricsServer::name() const { return "Metrics server (" + host_ + ")"; }

void MetricsServer::start() { srv_->serve(); }

// A stop that comes before start() is remembered by RouteServer, and serve() then returns without
// listening.
void MetricsServer::stop() { srv_->stop(); }

}  // namespace orlim
