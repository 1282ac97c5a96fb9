// RouteServer: the listener, the router and the session registry of the
// HTTP services (see routeserver.h).

// Two warnings of g++ 12 about library code, silenced for this file (they are
// raised where the templates are instantiated, so a narrower scope misses them):
// under the sanitizers it takes a boost::optional inside the parser for
// uninitialized (a false alarm), and under ThreadSanitizer it notes that Asio's
// handler fences are invisible to it. Every handler here runs on the one
// io_context thread; the only hand-overs between threads are stop()'s post
// and the survey's post of a walk's figures, which the scheduler's mutex
// orders.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "status/routeserver.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/net.h"
#include "log/log.h"
#include "relay/acceptretry.h"
#include "status/httppath.h"

namespace orlim {

namespace {

using tcp = asio::ip::tcp;

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 64;

}  // namespace

HttpResponse textReply(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, kTextPlain);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

RouteServer::RouteServer(std::string host, HttpRoutes routes)
    : host_(std::move(host)), routes_(std::move(routes)) {
  if (!routes_.figuresReply) return;
  survey_.emplace(routes_.measure, [this](std::uint64_t walk, const SpaceFigures& figures) {
    asio::post(ioc_, [this, walk, figures] { deliver(walk, figures); });
  });
}

RouteServer::~RouteServer() = default;

std::optional<HttpResponse> RouteServer::route(const HttpRequest& req) const {
  std::string path;
  std::string query;
  if (!splitTarget(req.target(), path, query)) {
    HttpResponse res = textReply(http::status::bad_request, "400 Bad Request");
    res.keep_alive(false);
    return res;
  }
  const std::string clean = cleanPath(path);
  if (clean != path) {
    const std::string location = escapePath(clean) + query;
    HttpResponse res{http::status::moved_permanently, 11};
    res.set(http::field::location, location);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    return res;
  }
  // The request's method and body play no part.
  if (routes_.figuresReply && path == routes_.figuresPath) return std::nullopt;
  if (std::optional<HttpResponse> res = routes_.reply(path)) return res;
  return textReply(http::status::not_found, "404 page not found\n");
}

HttpResponse RouteServer::figuresReply(const SpaceFigures& figures) const {
  return routes_.figuresReply(figures);
}

void RouteServer::awaitFigures(std::shared_ptr<HttpSession> session) {
  waiters_.push_back({survey_->join(), std::move(session)});
  if (!walkPending_) walkPending_.emplace(ioc_.get_executor());
}

void RouteServer::deliver(std::uint64_t walk, const SpaceFigures& figures) {
  std::vector<std::shared_ptr<HttpSession>> ready;
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (waiter.walk != walk) return false;
    ready.push_back(std::move(waiter.session));
    return true;
  });
  if (waiters_.empty()) walkPending_.reset();
  for (const auto& session : ready) session->onFigures(figures);
}

void RouteServer::serve() {
  {
    std::lock_guard lock(mutex_);
    if (stopRequested_) return;
  }
  // An empty address is port 80 of every interface.
  const std::string address = host_.empty() ? ":80" : host_;
  net::Result<net::Socket> listened = net::listenTcp(address);
  if (!listened) {
    log::errorf("ListenAndServe(): {}", listened.error);
    return;
  }
  net::Socket& listener = listened.value;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  boost::system::error_code ec;
  acceptor_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.fd(), ec);
  if (ec) {
    log::errorf("ListenAndServe(): listen tcp {}: {}", address, ec.message());
    return;
  }
  listener.release();
  accept();
  ioc_.run();
}

void RouteServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  asio::post(ioc_, [this] { shutdown(); });
}

void RouteServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void RouteServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    const AcceptRetry retry = acceptRetryFor(err);  // final for an error not of the system
    if (retry == AcceptRetry::Now) {
      accept();
      return;
    }
    if (retry == AcceptRetry::AfterPause) {
      if (const std::uint64_t covered = acceptWarnings_.occur()) {
        log::warnf("{}: accept: {}; retrying ({})", routes_.logName, net::errorText(err),
                   timesText(covered));
      }
      acceptPause_.expires_after(kAcceptPause);
      acceptPause_.async_wait([this](const boost::system::error_code& waitEc) {
        if (!waitEc && !stopping_) accept();
      });
      return;
    }
    // Accepting fails for good: the service is down, the relay runs on.
    log::errorf("ListenAndServe(): accept tcp {}: {}", host_,
                err != 0 ? net::errorText(err) : ec.message());
    shutdown();
    return;
  }
  if (sessions_.size() >= kMaxConnections && !makeRoom()) {
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    net::setStreamOptions(socket.native_handle());
    std::make_shared<HttpSession>(*this, std::move(socket))->begin();
  }
  accept();
}

// Closes the connection that has waited longest for a request of which no
// byte has come.
bool RouteServer::makeRoom() {
  HttpSession* victim = nullptr;
  for (HttpSession* session : sessions_) {
    if (session->idle() && (victim == nullptr || session->readySince() < victim->readySince())) {
      victim = session;
    }
  }
  if (victim == nullptr) return false;
  victim->evict();
  return true;
}

void RouteServer::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  graceEnd_ = HttpClock::now() + kShutdownGrace;
  if (survey_) survey_->abandonAfter(graceEnd_);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  // onShutdown may remove the session from the registry: walk a copy.
  const std::vector<HttpSession*> open(sessions_.begin(), sessions_.end());
  for (HttpSession* session : open) session->onShutdown();
}

}  // namespace orlim
