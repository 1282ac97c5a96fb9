// HttpSession: one client connection of the status service (see httpsession.h).

// Two warnings of g++ 12 about library code, silenced for this file (they are
// raised where the templates are instantiated, so a narrower scope misses them):
// under the sanitizers it takes a boost::optional inside the parser for
// uninitialized (a false alarm), and under ThreadSanitizer it notes that Asio's
// handler fences are invisible to it. Every handler here runs on the one
// io_context thread (see routeserver.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "status/httpsession.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "status/routeserver.h"

namespace orlim {

namespace {

using tcp = asio::ip::tcp;

constexpr auto kHeaderTime = std::chrono::seconds(5);
constexpr auto kBodyTime = std::chrono::seconds(10);
constexpr auto kReplyTime = std::chrono::seconds(30);
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;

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

// Host once in an HTTP/1.1 request; at most once in an older one.
bool hostIsValid(const HttpRequest& req) {
  const std::size_t hosts = req.count(http::field::host);
  return hosts == 1 || (hosts == 0 && req.version() < 11);
}

bool expectsContinue(const HttpRequest& req) {
  return req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
}

}  // namespace

HttpSession::HttpSession(RouteServer& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(server.context()) {}

void HttpSession::begin() {
  server_.add(this);
  awaitRequest();
}

void HttpSession::onShutdown() {
  if (state_ == State::Idle || state_ == State::Closing) {
    finish();
  } else {
    setDeadline(std::min(deadline_, server_.graceEnd()));
  }
}

bool HttpSession::idle() {
  if (state_ != State::Idle || buffer_.size() > 0) return false;
  boost::system::error_code ec;
  return socket_.available(ec) == 0 && !ec;
}

void HttpSession::onFigures(const SpaceFigures& figures) {
  if (closed_) return;
  if (figures.abandoned) {
    finish();  // the shutdown gave up the walk: the request is cut off
    return;
  }
  answer(server_.figuresReply(figures));
}

void HttpSession::awaitRequest() {
  state_ = State::Idle;
  readySince_ = HttpClock::now();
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

void HttpSession::readHeader() {
  state_ = State::Header;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec) {
    onReadError(ec);
    return;
  }
  state_ = State::Body;
  const HttpRequest& req = parser_->get();
  if (!hostIsValid(req)) {
    replyError(http::status::bad_request, "400 Bad Request");
    return;
  }
  if (parser_->is_done()) {
    onRequest();
    return;
  }
  setDeadline(HttpClock::now() + kBodyTime);
  if (!expectsContinue(req)) {
    readBody();
    return;
  }
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      if (self->closed_) return;
                      if (ec) {
                        self->finish();
                      } else {
                        self->readBody();
                      }
                    });
}

void HttpSession::readBody() {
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

void HttpSession::onReadError(const boost::system::error_code& ec) {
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

void HttpSession::onRequest() {
  const HttpRequest req = parser_->release();
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  head_ = req.method() == http::verb::head;
  std::optional<HttpResponse> res = server_.route(req);
  if (res) {
    answer(std::move(*res));
    return;
  }
  // The walk takes as long as the file system needs; the shutdown still cuts it off.
  state_ = State::Waiting;
  clearDeadline();
  server_.awaitFigures(shared_from_this());
}

void HttpSession::answer(HttpResponse res) {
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
void HttpSession::replyError(http::status status, const std::string& text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, kTextPlain);
  res.set(http::field::date, httpDate());
  res.keep_alive(false);
  res.body() = text;
  res.prepare_payload();
  reply(std::move(res));
}

void HttpSession::reply(HttpResponse res) {
  state_ = State::Writing;
  response_ = std::move(res);
  setDeadline(HttpClock::now() + kReplyTime);
  http::async_write(socket_, response_,
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->onWrite(ec);
                    });
}

void HttpSession::onWrite(const boost::system::error_code& ec) {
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
void HttpSession::closeGracefully() {
  state_ = State::Closing;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(HttpClock::now() + kLingerTime);
  drain();
}

void HttpSession::drain() {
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

void HttpSession::setDeadline(HttpClock::time_point deadline) {
  if (server_.stopping()) deadline = std::min(deadline, server_.graceEnd());
  deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // A wait that was already complete when a new deadline was set still
    // arrives without an error: only the current deadline counts.
    if (ec || self->closed_ || HttpClock::now() < self->deadline_) return;
    self->finish();
  });
}

void HttpSession::clearDeadline() {
  if (server_.stopping()) {
    setDeadline(server_.graceEnd());
    return;
  }
  deadline_ = HttpClock::time_point::max();
  timer_.cancel();
}

// Closes the connection: the pending operations end with an error and drop
// their hold on the session.
void HttpSession::finish() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  server_.remove(this);
}

}  // namespace orlim
