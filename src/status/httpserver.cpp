// HttpServer: the HTTP/1.1 status service, on Boost.Beast.
//
// Threads: the service has an io_context of its own, run by start() in the
// service runner's task. Every accept, read, write and timer handler runs
// there, one at a time, so the session registry and the shutdown state need no
// lock, and each handler is quick. The one slow piece of work, the walk of the
// dump folder behind "/info", runs on the SpaceSurvey's thread: a session that
// asks for "/info" waits for the figures of the walk in progress (or of a new
// one), which come back to the io_context through a post, while the thread
// goes on accepting and answering. stop() comes from the main task and only
// posts the shutdown to the io_context.
//
// Bounds, so that no client can hold the service or its shutdown:
// - a request's header must arrive complete within kHeaderTime of the
//   connection becoming ready for it (the accept or the previous reply), so a
//   silent or idle kept-alive connection is closed after that time; a body
//   must follow within kBodyTime, and a reply be taken within kReplyTime;
// - the header section holds at most kHeaderLimit bytes (431 beyond), the body
//   at most kBodyLimit (413 beyond);
// - at most kMaxConnections connections at once, so a flood of clients cannot
//   take the descriptors that the relay needs. At the cap a new connection
//   takes the place of the one that has waited longest for a request of which
//   no byte has come (silent, or idle between requests); when there is none,
//   the new connection is closed. A connection in the middle of a request
//   keeps its place: kHeaderTime bounds how long that lasts.
//
// Shutdown: close the acceptor; close every connection that is idle (waiting
// for a request of which no byte has come); a connection with a request in
// progress is answered and then closed, and its deadline is cut to
// kShutdownGrace from the stop. A folder walk still running then is given up.
// io_context::run returns when the last session has gone, and start() with it.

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

#include "status/httpserver.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "relay/acceptretry.h"
#include "status/httppath.h"
#include "log/log.h"
#include "base/logthrottle.h"
#include "base/net.h"

namespace orlim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto kHeaderTime = std::chrono::seconds(5);
constexpr auto kBodyTime = std::chrono::seconds(10);
constexpr auto kReplyTime = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMaxConnections = 64;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

Response textReply(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, kTextPlain);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Host once in an HTTP/1.1 request; at most once in an older one.
bool hostIsValid(const Request& req) {
  const std::size_t hosts = req.count(http::field::host);
  return hosts == 1 || (hosts == 0 && req.version() < 11);
}

bool expectsContinue(const Request& req) {
  return req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
}

class Session;

// The listener, the routes and the registry of open sessions. Lives on the
// io_context's thread, apart from stop(), which posts, and the survey's
// report, which posts too.
class StatusServer {
 public:
  StatusServer(const HttpServer& owner, std::string host, std::string appVersion,
               SpaceMeasure measure)
      : owner_(owner),
        host_(std::move(host)),
        appVersion_(std::move(appVersion)),
        survey_(std::move(measure), [this](std::uint64_t walk, const SpaceFigures& figures) {
          asio::post(ioc_, [this, walk, figures] { deliver(walk, figures); });
        }) {}

  void serve();
  void stop();

  // Used by the sessions, on the io_context's thread.
  asio::io_context& context() { return ioc_; }
  bool stopping() const { return stopping_; }
  // The time at which a running request is cut off during the shutdown.
  Clock::time_point graceEnd() const { return graceEnd_; }
  void add(Session* session) { sessions_.insert(session); }
  void remove(Session* session) { sessions_.erase(session); }
  // The reply to a request; nothing for "/info", whose reply waits for the
  // figures of a folder walk (awaitFigures, then infoReply).
  std::optional<Response> route(const Request& req) const;
  void awaitFigures(std::shared_ptr<Session> session);
  Response infoReply(const SpaceFigures& figures) const;

 private:
  struct Waiter {
    std::uint64_t walk;
    std::shared_ptr<Session> session;
  };

  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  bool makeRoom();
  void deliver(std::uint64_t walk, const SpaceFigures& figures);
  void shutdown();

  const HttpServer& owner_;
  const std::string host_;
  const std::string appVersion_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptPause_{ioc_};
  LogThrottle acceptWarnings_;
  std::unordered_set<Session*> sessions_;
  std::vector<Waiter> waiters_;
  // Keeps ioc_.run() going while a session waits for a walk's figures, which
  // come through a post that nothing else announces.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> walkPending_;
  bool stopping_ = false;
  Clock::time_point graceEnd_ = Clock::time_point::max();
  // A stop that comes before serving has begun keeps it from beginning.
  std::mutex mutex_;
  bool stopRequested_ = false;
  // After ioc_: its thread posts to ioc_, so it must be joined first.
  SpaceSurvey survey_;
};

// One client connection: wait for a request, read it, answer it, again until
// the client or a limit ends the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(StatusServer& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.context()) {}

  void begin() {
    server_.add(this);
    awaitRequest();
  }

  // The shutdown: an idle connection, or one whose last reply has gone, is
  // closed now; one with a request in progress is answered within the grace
  // time and then closed.
  void onShutdown() {
    if (state_ == State::Idle || state_ == State::Closing) {
      finish();
    } else {
      setDeadline(std::min(deadline_, server_.graceEnd()));
    }
  }

  // True while the connection waits for a request of which no byte has come:
  // it may give up its place to a new connection.
  bool idle() {
    if (state_ != State::Idle || buffer_.size() > 0) return false;
    boost::system::error_code ec;
    return socket_.available(ec) == 0 && !ec;
  }
  Clock::time_point readySince() const { return readySince_; }

  // Closes the connection to make room for a new one.
  void evict() { finish(); }

  // The dump folder's figures for the "/info" request that waits for them.
  void onFigures(const SpaceFigures& figures) {
    if (closed_) return;
    if (figures.abandoned) {
      finish();  // the shutdown gave up the walk: the request is cut off
      return;
    }
    answer(server_.infoReply(figures));
  }

 private:
  enum class State { Idle, Header, Body, Waiting, Writing, Closing };

  void awaitRequest() {
    state_ = State::Idle;
    readySince_ = Clock::now();
    setDeadline(readySince_ + kHeaderTime);
    if (buffer_.size() > 0) {  // the next request came with the previous one: in progress
      readHeader();
      return;
    }
    if (server_.stopping()) {
      finish();
      return;
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (self->closed_) return;
                         if (ec) {
                           self->finish();
                           return;
                         }
                         self->readHeader();
                       });
  }

  void readHeader() {
    state_ = State::Header;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          self->onHeader(ec);
        });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
      onReadError(ec);
      return;
    }
    state_ = State::Body;
    const Request& req = parser_->get();
    if (!hostIsValid(req)) {
      replyError(http::status::bad_request, "400 Bad Request");
      return;
    }
    if (parser_->is_done()) {
      onRequest();
      return;
    }
    setDeadline(Clock::now() + kBodyTime);
    if (!expectsContinue(req)) {
      readBody();
      return;
    }
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t) {
                        if (self->closed_) return;
                        if (ec) {
                          self->finish();
                        } else {
                          self->readBody();
                        }
                      });
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec) {
                         self->onReadError(ec);
                       } else {
                         self->onRequest();
                       }
                     });
  }

  void onReadError(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      finish();  // the connection ended or failed: nobody to answer
    } else if (ec == http::error::header_limit) {
      replyError(http::status::request_header_fields_too_large,
                 "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      replyError(http::status::payload_too_large, "413 Request Entity Too Large");
    } else {
      replyError(http::status::bad_request, "400 Bad Request");
    }
  }

  void onRequest() {
    const Request req = parser_->release();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    std::optional<Response> res = server_.route(req);
    if (res) {
      answer(std::move(*res));
      return;
    }
    // The walk takes as long as the file system needs; the shutdown still cuts it off.
    state_ = State::Waiting;
    clearDeadline();
    server_.awaitFigures(shared_from_this());
  }

  void answer(Response res) {
    const bool routeKeepsAlive = res.keep_alive();
    res.version(version_);
    res.keep_alive(routeKeepsAlive && keepAlive_ && !server_.stopping());
    res.set(http::field::date, httpDate());
    res.prepare_payload();
    if (head_) {
      const std::size_t length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    reply(std::move(res));
  }

  // The reply to a request that could not be read: the connection ends after it.
  void replyError(http::status status, const std::string& text) {
    Response res{status, 11};
    res.set(http::field::content_type, kTextPlain);
    res.set(http::field::date, httpDate());
    res.keep_alive(false);
    res.body() = text;
    res.prepare_payload();
    reply(std::move(res));
  }

  void reply(Response res) {
    state_ = State::Writing;
    response_ = std::move(res);
    setDeadline(Clock::now() + kReplyTime);
    http::async_write(socket_, response_,
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t) { self->onWrite(ec); });
  }

  void onWrite(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
      finish();
    } else if (!response_.keep_alive()) {
      closeGracefully();
    } else {
      awaitRequest();  // during the shutdown: only to finish a request already begun
    }
  }

  // Ends the sending side, then reads and drops what the client still sends for
  // a moment, so that unread bytes do not turn the close into a reset that
  // could destroy the reply before the client has read it.
  void closeGracefully() {
    state_ = State::Closing;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(
        asio::buffer(scratch_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (self->closed_) return;
          if (ec) {
            self->finish();
          } else {
            self->drain();
          }
        });
  }

  void setDeadline(Clock::time_point deadline) {
    if (server_.stopping()) deadline = std::min(deadline, server_.graceEnd());
    deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A wait that was already complete when a new deadline was set still
      // arrives without an error: only the current deadline counts.
      if (ec || self->closed_ || Clock::now() < self->deadline_) return;
      self->finish();
    });
  }

  void clearDeadline() {
    if (server_.stopping()) {
      setDeadline(server_.graceEnd());
      return;
    }
    deadline_ = Clock::time_point::max();
    timer_.cancel();
  }

  // Closes the connection: the pending operations end with an error and drop
  // their hold on the session.
  void finish() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    server_.remove(this);
  }

  StatusServer& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point readySince_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  Response response_;
  std::array<char, 4096> scratch_{};
  State state_ = State::Idle;
  bool closed_ = false;
};

std::optional<Response> StatusServer::route(const Request& req) const {
  std::string path;
  std::string query;
  if (!splitTarget(req.target(), path, query)) {
    Response res = textReply(http::status::bad_request, "400 Bad Request");
    res.keep_alive(false);
    return res;
  }
  const std::string clean = cleanPath(path);
  if (clean != path) {
    const std::string location = escapePath(clean) + query;
    Response res{http::status::moved_permanently, 11};
    res.set(http::field::location, location);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    return res;
  }
  if (path == "/info") return std::nullopt;  // the request's body plays no part
  if (path == "/version") {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, kTextPlain);
    res.body() = "Version: " + appVersion_;
    return res;
  }
  return textReply(http::status::not_found, "404 page not found\n");
}

Response StatusServer::infoReply(const SpaceFigures& figures) const {
  std::string json;
  std::string error;
  if (!encodeInfo(owner_.info(figures), json, error)) {
    return textReply(http::status::internal_server_error, error + "\n");
  }
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(json);
  return res;
}

void StatusServer::awaitFigures(std::shared_ptr<Session> session) {
  waiters_.push_back({survey_.join(), std::move(session)});
  if (!walkPending_) walkPending_.emplace(ioc_.get_executor());
}

void StatusServer::deliver(std::uint64_t walk, const SpaceFigures& figures) {
  std::vector<std::shared_ptr<Session>> ready;
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (waiter.walk != walk) return false;
    ready.push_back(std::move(waiter.session));
    return true;
  });
  if (waiters_.empty()) walkPending_.reset();
  for (const auto& session : ready) session->onFigures(figures);
}

void StatusServer::serve() {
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

void StatusServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  asio::post(ioc_, [this] { shutdown(); });
}

void StatusServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void StatusServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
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
        log::warnf("Http server: accept: {}; retrying ({})", net::errorText(err),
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
    std::make_shared<Session>(*this, std::move(socket))->begin();
  }
  accept();
}

// Closes the connection that has waited longest for a request of which no
// byte has come.
bool StatusServer::makeRoom() {
  Session* victim = nullptr;
  for (Session* session : sessions_) {
    if (session->idle() && (victim == nullptr || session->readySince() < victim->readySince())) {
      victim = session;
    }
  }
  if (victim == nullptr) return false;
  victim->evict();
  return true;
}

void StatusServer::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  graceEnd_ = Clock::now() + kShutdownGrace;
  survey_.abandonAfter(graceEnd_);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  // onShutdown may remove the session from the registry: walk a copy.
  const std::vector<Session*> open(sessions_.begin(), sessions_.end());
  for (Session* session : open) session->onShutdown();
}

}  // namespace

struct HttpServer::Server : StatusServer {
  using StatusServer::StatusServer;
};

HttpServer::HttpServer(std::string host, std::string path, std::string appVersion,
                       const ClientCounter* bcast, const LinkStatus& control,
                       const LinkStatus& radarClient, SpaceMeasure measure)
    : host_(std::move(host)),
      path_(std::move(path)),
      appVersion_(std::move(appVersion)),
      bcast_(bcast),
      control_(control),
      radarClient_(radarClient),
      startTime_(Clock::now()),
      srv_(std::make_unique<Server>(*this, host_, appVersion_,
                                    measure ? std::move(measure) : measureFolder(path_))) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::name() const { return "Http server (" + host_ + ")"; }

void HttpServer::start() { srv_->serve(); }

void HttpServer::stop() { srv_->stop(); }

std::unique_ptr<HttpServer> createHttpServer(const std::string& host, const std::string& path,
                                             const std::string& appVersion,
                                             const ClientCounter* bcast,
                                             const LinkStatus& control,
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
  report.Uptime = static_cast<double>(d / kSecond) + static_cast<double>(d % kSecond) / 1e9;
  return report;
}

}  // namespace orlim
