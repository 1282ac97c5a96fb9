/*
 * Subscribes to NATS and turns each message that holds one whole frame into a TcpMessage in the
 * output queue. open() makes the connection, then a core or JetStream subscription with this
 * object as its closure. From then on the client library calls onMessage(), which passes the
 * message to take() for checking, filtering and queueing. close() undoes this in reverse, and the
 * destructor calls it too.
 */
#include "subscriber.h"

#include <charconv>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"
#include "outputs/natsoutput.h"

namespace orlim::tap {

namespace {

// The whole value must be a decimal number that fits: "12x", an empty value or an overflow gives
// nullopt, just like a missing header.
std::optional<std::int64_t> headerNumber(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
  std::int64_t number = 0;
  const char* end = value + std::strlen(value);
  const auto [last, ec] = std::from_chars(value, end, number);
  if (ec != std::errc() || last != end) return std::nullopt;
  return number;
}

}  // namespace

Subscriber::Subscriber(const Options& options, MessageChannel& out)
    : options_(options), out_(out), radarOnly_(options.dump.empty()) {}

Subscriber::~Subscriber() { close(); }

bool Subscriber::open(std::string& error, bool& fatal) {
  fatal = true;
  // A link from an earlier call is kept, so a retry only repeats the subscribing.
  if (!link_) {
    link_ = NatsLink::open({options_.nats, options_.credentials, options_.tls, "orlim-tap"}, error);
    if (!link_) return false;
  }
  fatal = false;
  // With the default subject this is "orlim.radar.>" for a port and "orlim.>" for a dump.
  const std::string subject = options_.subject + (radarOnly_ ? ".radar.>" : ".>");
  natsSubscription* sub = nullptr;
  natsStatus s = NATS_OK;
  if (options_.stream.empty()) {
    s = natsConnection_Subscribe(&sub, link_->connection(), subject.c_str(), &onMessage, this);
  } else {
    if (!js_) js_ = openJetStream(*link_, nullptr, error);
    if (!js_) return false;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = options_.stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverNew;
    // A sequence wins over a start time when both are set; with neither, only new messages arrive.
    if (options_.seq) {
      so.Config.DeliverPolicy = js_DeliverByStartSequence;
      so.Config.OptStartSeq = *options_.seq;
    } else if (options_.from) {
      so.Config.DeliverPolicy = js_DeliverByStartTime;
      so.Config.OptStartTime = *options_.from;
    }
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_Subscribe(&sub, js_.get(), subject.c_str(), &onMessage, this, nullptr, &so, &code);
  }
  sub_.reset(sub);
  if (s != NATS_OK) {
    error = fmt::format("cannot subscribe to {}{}: {}", subject,
                        options_.stream.empty() ? "" : " in stream " + options_.stream,
                        natsErrorText(s));
    return false;
  }
  return true;
}

void Subscriber::close() {
  // Wakes a handler that waits for room, and keeps later ones from waiting.
  stop_.request_stop();
  // The null checks let close() run twice or after a failed open(). The subscription and the
  // JetStream context go before the link they were made from.
  if (sub_) natsSubscription_Unsubscribe(sub_.get());
  if (link_ && link_->connection() != nullptr) natsConnection_Close(link_->connection());
  sub_.reset();
  js_.reset();
  link_.reset();
}

void Subscriber::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Subscriber*>(closure)->take(msg);
  natsMsg_Destroy(msg);
}

void Subscriber::take(natsMsg* msg) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
  // The size is tested first, so bodyLengthOf() is never called on fewer than kHeaderSize bytes.
  if (size < kHeaderSize || kHeaderSize + bodyLengthOf(data) != size) {
    // fetch_add returns the old count, so only the first skipped message is logged.
    if (skipped_.fetch_add(1, std::memory_order_relaxed) == 0) {
      log::warnf("orlim-tap: skipping messages that are not one whole frame (the first on {})",
                 natsMsg_GetSubject(msg));
    }
    return;
  }
  TcpMessage frame = TcpMessage::copyOf({data, size});
  if (options_.types && !options_.types->test(frame.type())) return;
  const std::string_view subject = natsMsg_GetSubject(msg);
  // "orlim.radar.x" leaves ".radar.x" once the prefix is cut; any other remainder counts as
  // control.
  const bool fromRadar = subject.substr(options_.subject.size()).starts_with(".radar.");
  frame.setReceipt(headerNumber(msg, kReceivedHeader).value_or(0),
                   fromRadar ? Direction::FromRadar : Direction::FromControl);
  out_.send(std::move(frame), stop_.get_token());
}

}  // namespace orlim::tap
