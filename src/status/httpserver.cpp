// HttpServer: the status service as the service runner sees it, and the
// status report. The HTTP machinery is the RouteServer's (routeserver.h).

#include "status/httpserver.h"

#include <utility>

#include "status/routeserver.h"

namespace orlim {

namespace {

// "/version" the version text; "/info" the status report of `owner`, once
// `measure` has the dump folder's figures.
HttpRoutes statusRoutes(const HttpServer& owner, const std::string& appVersion,
                        SpaceMeasure measure) {
  HttpRoutes routes;
  routes.logName = "Http server";
  routes.reply = [appVersion](const std::string& path) -> std::optional<HttpResponse> {
    if (path != "/version") return std::nullopt;
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, kTextPlain);
    res.body() = "Version: " + appVersion;
    return res;
  };
  routes.figuresPath = "/info";
  routes.figuresReply = [&owner](const SpaceFigures& figures) {
    std::string json;
    std::string error;
    if (!encodeInfo(owner.info(figures), json, error)) {
      return textReply(http::status::internal_server_error, error + "\n");
    }
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(json);
    return res;
  };
  routes.measure = std::move(measure);
  return routes;
}

}  // namespace

// The order of the status service's sources is the one every caller and the
// report itself use: the first broadcast port, the control port, the radar link.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
HttpServer::HttpServer(std::string host, std::string path, std::string appVersion,
                       const ClientCounter* bcast, const LinkStatus& control,
                       const LinkStatus& radarClient, SpaceMeasure measure)
    // NOLINTEND(bugprone-easily-swappable-parameters)
    : host_(std::move(host)),
      path_(std::move(path)),
      appVersion_(std::move(appVersion)),
      bcast_(bcast),
      control_(control),
      radarClient_(radarClient),
      startTime_(std::chrono::steady_clock::now()),
      srv_(std::make_unique<RouteServer>(
          host_,
          statusRoutes(*this, appVersion_, measure ? std::move(measure) : measureFolder(path_)))) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::name() const { return "Http server (" + host_ + ")"; }

void HttpServer::start() { srv_->serve(); }

void HttpServer::stop() { srv_->stop(); }

std::unique_ptr<HttpServer> createHttpServer(const std::string& host, const std::string& path,
                                             const std::string& appVersion,
                                             const ClientCounter* bcast, const LinkStatus& control,
                                             const LinkStatus& radarClient) {
  return std::make_unique<HttpServer>(host, path, appVersion, bcast, control, radarClient);
}

Info HttpServer::info(const SpaceFigures& space) const {
  Info report;
  report.BcastConnections = bcast_ ? static_cast<std::int64_t>(bcast_->clientCount()) : 0;
  report.ControlConnection = control_.isConnected();
  report.RadarConnected = radarClient_.isConnected();
  report.UsedSpace = sizeToString(space.used);
  report.FreeSpace = sizeToString(space.free);
  const std::int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - startTime_)
                             .count();
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Whole seconds and the nanoseconds left, each made a double on its own: the
  // whole count as one double would lose nanoseconds after about 104 days.
  // NOLINTNEXTLINE(bugprone-integer-division)
  report.Uptime = static_cast<double>(d / kSecond) + static_cast<double>(d % kSecond) / 1e9;
  return report;
}

}  // namespace orlim
