#pragma once
// HttpServer: the HTTP status service. "/info" answers a JSON status report
// (clients of the first broadcast port, control and radar links, used and free
// space of the dump folder, uptime), "/version" the version text.
//
// The HTTP machinery lives in httpserver.cpp alone; this header includes no
// networking library, so its users compile quickly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shutdown_service.h"
#include "spacesurvey.h"
#include "status.h"

namespace orlim {

// The record that "/info" returns, fields in the order of their JSON keys.
struct Info {
  std::int64_t BcastConnections = 0;  // "bcast"
  bool ControlConnection = false;     // "control"
  bool RadarConnected = false;        // "radar"
  std::string UsedSpace;              // "usedSpace"
  std::string FreeSpace;              // "freeSpace"
  double Uptime = 0;                  // "uptime", seconds
};

// Compact JSON, keys in field order, no line break at the end. The uptime is the
// shortest decimal that reads back as the same double, never in exponent form.
// Fails (false, `error` set) only for an uptime that is not finite.
bool encodeInfo(const Info& info, std::string& json, std::string& error);

// A byte count as "9 B", "1.5 KiB", "118 MiB", ... (powers of 1024).
std::string sizeToString(std::uint64_t count);

// Total size of every entry under `path` that is not a folder, links counted as
// the links themselves (the root too). Entries are taken in byte order of their
// names; the walk stops at the first error, returning the sum so far and the
// error's text.
struct DirSizeResult {
  std::uint64_t size = 0;
  std::string error;       // empty when the whole tree was walked
  bool abandoned = false;  // keepGoing() said stop: the size means nothing
};
DirSizeResult DirSize(const std::string& path);
// The same walk, given up as soon as `keepGoing` returns false (it is asked
// every few hundred entries).
DirSizeResult DirSize(const std::string& path, const std::function<bool()>& keepGoing);

// Bytes that unprivileged users may still write on the file system holding
// `path`; 0 when its statistics cannot be read.
std::uint64_t DiskFree(const std::string& path);

class HttpServer : public Service {
 public:
  // `bcast` may be null (no broadcast port configured): "bcast" is then 0.
  // `measure` gives the dump folder's figures; by default measureFolder(path).
  HttpServer(std::string host, std::string path, std::string appVersion,
             const ClientCounter* bcast, const LinkStatus& control, const LinkStatus& radarClient,
             SpaceMeasure measure = {});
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
  struct Server;

  const std::string host_;
  const std::string path_;
  const std::string appVersion_;
  const ClientCounter* const bcast_;
  const LinkStatus& control_;
  const LinkStatus& radarClient_;
  const std::chrono::steady_clock::time_point startTime_;
  std::unique_ptr<Server> srv_;
};

// The status service listening at `host` ("" is port 80 of every interface);
// its start time is now.
std::unique_ptr<HttpServer> createHttpServer(const std::string& host, const std::string& path,
                                             const std::string& appVersion,
                                             const ClientCounter* bcast,
                                             const LinkStatus& control,
                                             const LinkStatus& radarClient);

}  // namespace orlim
