#pragma once
// RouteServer: the HTTP/1.1 machinery behind the HTTP services (the status
// service, the metrics endpoint), on Boost.Beast: the listener, the router and
// the registry of open sessions (HttpSession). What each path answers is the
// service's own (HttpRoutes); the limits, the redirects of paths not in clean
// form, the 400 and 404 replies are the same for every service.
//
// Threads: the service has an io_context of its own, run by serve() in the
// service runner's task. Every accept, read, write and timer handler runs
// there, one at a time, so the session registry and the shutdown state need no
// lock, and each handler is quick. The one slow piece of work, the walk of the
// dump folder behind "/info", runs on the SpaceSurvey's thread: a session that
// asks for "/info" waits for the figures of the walk in progress (or of a new
// one), which come back to the io_context through a post, while the thread
// goes on accepting and answering. stop() comes from the main task and only
// posts the shutdown to the io_context.
//
// At most kMaxConnections connections at once, so a flood of clients cannot
// take the descriptors that the relay needs. At the cap a new connection
// takes the place of the one that has waited longest for a request of which
// no byte has come (silent, or idle between requests); when there is none,
// the new connection is closed. A connection in the middle of a request
// keeps its place: the session's header time bounds how long that lasts. The
// bounds on each request are the session's (status/httpsession.h).
//
// Shutdown: close the acceptor; close every connection that is idle (waiting
// for a request of which no byte has come); a connection with a request in
// progress is answered and then closed, and its deadline is cut to
// kShutdownGrace from the stop. A folder walk still running then is given up.
// io_context::run returns when the last session has gone, and serve() with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/logthrottle.h"
#include "status/httpsession.h"
#include "status/spacesurvey.h"

namespace orlim {

// What a service built on RouteServer answers. Every function runs on the
// io_context's thread and must be quick.
struct HttpRoutes {
  // How the service names itself in its warnings ("Http server").
  std::string logName;
  // The reply to a request for a clean path; nothing for a path that the
  // service does not know (404).
  std::function<std::optional<HttpResponse>(const std::string& path)> reply;
  // The path whose reply waits for a walk of the dump folder (`measure`), and
  // that reply. Empty `figuresReply`: no such path, and no survey thread.
  std::string figuresPath;
  std::function<HttpResponse(const SpaceFigures&)> figuresReply;
  SpaceMeasure measure;
};

// A plain-text reply that no client may take for another type.
HttpResponse textReply(http::status status, std::string body);

// Lives on the io_context's thread, apart from stop(), which posts, and the
// survey's report, which posts too.
class RouteServer {
 public:
  // Listens at `host` ("" is port 80 of every interface).
  RouteServer(std::string host, HttpRoutes routes);
  ~RouteServer();
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  // Listens at the host and serves until stop() or a failure to serve.
  void serve();
  // From any thread: the orderly shutdown, posted to the io_context.
  void stop();

  // Used by the sessions, on the io_context's thread.
  asio::io_context& context() { return ioc_; }
  bool stopping() const { return stopping_; }
  // The time at which a running request is cut off during the shutdown.
  HttpClock::time_point graceEnd() const { return graceEnd_; }
  void add(HttpSession* session) { sessions_.insert(session); }
  void remove(HttpSession* session) { sessions_.erase(session); }
  // The reply to a request; nothing for the routes' figures path, whose reply
  // waits for the figures of a folder walk (awaitFigures, then figuresReply).
  std::optional<HttpResponse> route(const HttpRequest& req) const;
  void awaitFigures(std::shared_ptr<HttpSession> session);
  HttpResponse figuresReply(const SpaceFigures& figures) const;

 private:
  struct Waiter {
    std::uint64_t walk;
    std::shared_ptr<HttpSession> session;
  };

  void accept();
  void onAccept(const boost::system::error_code& ec, asio::ip::tcp::socket socket);
  bool makeRoom();
  void deliver(std::uint64_t walk, const SpaceFigures& figures);
  void shutdown();

  const std::string host_;
  const HttpRoutes routes_;
  asio::io_context ioc_{1};
  asio::ip::tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptPause_{ioc_};
  LogThrottle acceptWarnings_;
  std::unordered_set<HttpSession*> sessions_;
  std::vector<Waiter> waiters_;
  // Keeps ioc_.run() going while a session waits for a walk's figures, which
  // come through a post that nothing else announces.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> walkPending_;
  bool stopping_ = false;
  HttpClock::time_point graceEnd_ = HttpClock::time_point::max();
  // A stop that comes before serving has begun keeps it from beginning.
  std::mutex mutex_;
  bool stopRequested_ = false;
  // After ioc_: its thread posts to ioc_, so it must be joined first. Only
  // for routes with a figures path.
  std::optional<SpaceSurvey> survey_;
};

}  // namespace orlim
