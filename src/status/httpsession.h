#pragma once
// HttpSession: one client connection of an HTTP service (the status service,
// the metrics endpoint). Waits for a request, reads it, answers it, again
// until the client or a limit ends the connection. Runs on the RouteServer's
// io_context thread, like every handler of the service (see
// status/routeserver.h).
//
// Bounds, so that no client can hold the service or its shutdown:
// - a request's header must arrive complete within kHeaderTime of the
//   connection becoming ready for it (the accept or the previous reply), so a
//   silent or idle kept-alive connection is closed after that time; a body
//   must follow within kBodyTime, and a reply be taken within kReplyTime;
// - the header section holds at most kHeaderLimit bytes (431 beyond), the body
//   at most kBodyLimit (413 beyond).
//
// Shutdown: a connection that is idle (waiting for a request of which no byte
// has come) is closed at once; one with a request in progress is answered and
// then closed, its deadline cut to the server's grace end.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "status/spacesurvey.h"

namespace orlim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using HttpClock = std::chrono::steady_clock;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The content type of every plain-text reply.
inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

class RouteServer;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(RouteServer& server, asio::ip::tcp::socket socket);

  // Registers with the server and waits for the first request.
  void begin();

  // The shutdown: an idle connection, or one whose last reply has gone, is
  // closed now; one with a request in progress is answered within the grace
  // time and then closed.
  void onShutdown();

  // True while the connection waits for a request of which no byte has come:
  // it may give up its place to a new connection.
  bool idle();
  HttpClock::time_point readySince() const { return readySince_; }

  // Closes the connection to make room for a new one.
  void evict() { finish(); }

  // The dump folder's figures for the "/info" request that waits for them.
  void onFigures(const SpaceFigures& figures);

 private:
  enum class State { Idle, Header, Body, Waiting, Writing, Closing };

  void awaitRequest();
  void readHeader();
  void onHeader(const boost::system::error_code& ec);
  void readBody();
  void onReadError(const boost::system::error_code& ec);
  void onRequest();
  void answer(HttpResponse res);
  void replyError(http::status status, const std::string& text);
  void reply(HttpResponse res);
  void onWrite(const boost::system::error_code& ec);
  void closeGracefully();
  void drain();
  void setDeadline(HttpClock::time_point deadline);
  void clearDeadline();
  void finish();

  RouteServer& server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  HttpClock::time_point deadline_ = HttpClock::time_point::max();
  HttpClock::time_point readySince_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  HttpResponse response_;
  std::array<char, 4096> scratch_{};
  State state_ = State::Idle;
  bool closed_ = false;
};

}  // namespace orlim
