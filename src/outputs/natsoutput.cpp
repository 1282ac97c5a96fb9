// The NATS output's publishing task.
//
// Threads: the radar link's task and the control port's read tasks call
// offer() (a non-blocking send into the queue; a drop is one atomic add); the
// publishing task alone takes from the queue, talks to the client library,
// keeps the outage state and writes its log lines; the library's own task
// calls onAck() for each JetStream acknowledgement or failure, which only
// counts. The window of unacknowledged publishes is kept here, below the
// library's own limit, so that a publish never stalls the task.

#include "outputs/natsoutput.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/natsurl.h"
#include "log/log.h"

namespace orlim {

namespace {

// How long the stream has to acknowledge a publish before it counts as failed;
// also bounds how long a lost connection keeps publishes in the window.
constexpr std::int64_t kAckWaitMs = 5000;
// A JetStream request (stream lookup or creation) waits no longer than this.
constexpr std::int64_t kRequestWaitMs = 2000;
// The stream is looked for at most this often while it is missing.
constexpr auto kStreamRetry = std::chrono::seconds(1);
// At shutdown, outstanding acknowledgements are waited for at most this long.
constexpr std::int64_t kFinalAckWaitMs = 2000;
// Between two rounds of attempts before the first connection.
constexpr auto kConnectRetry = std::chrono::seconds(1);

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string subjectFor(const std::string& prefix, bool fromRadar, unsigned code) {
  return fmt::format("{}.{}.{}", prefix, fromRadar ? "radar" : "control", code);
}

}  // namespace

std::string natsSubjectOf(const std::string& prefix, const TcpMessage& frame) {
  return subjectFor(prefix, frame.direction() == Direction::FromRadar, frame.type());
}

std::unique_ptr<NatsOutput> NatsOutput::create(const NatsOutputSettings& settings,
                                               std::string& error) {
  if (!NatsLink::check(settings.link, error)) return nullptr;
  return std::make_unique<NatsOutput>(settings);
}

NatsOutput::NatsOutput(NatsOutputSettings settings)
    : settings_(std::move(settings)), runId_(std::to_string(nowNanos())) {
  subjects_.reserve(512);
  for (bool fromRadar : {true, false}) {
    for (unsigned code = 0; code < 256; ++code) {
      subjects_.push_back(subjectFor(settings_.subject, fromRadar, code));
    }
  }
  task_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// Rounds of attempts until a server takes the connection, in this task so that
// servers that never answer hold nothing else up. Frames offered meanwhile are
// dropped. A round's reason is logged when an outage begins and when it
// changes; the library reconnects by itself after that.
bool NatsOutput::connect(const std::stop_token& stop) {
  std::string logged;
  std::mutex mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    std::string error;
    link_ = NatsLink::connectOnce(settings_.link, error);
    if (link_) break;
    if (error != logged) {
      log::warnf("NATS output: cannot connect to {}: {}", redactedNatsUrls(settings_.link.url),
                 error);
      logged = error;
    }
    std::uint64_t waiting = 0;
    while (queue_.tryReceive()) ++waiting;
    if (waiting > 0) drop("not connected to a server", waiting);
    std::unique_lock lock(mutex);
    pause.wait_for(lock, stop, kConnectRetry, [] { return false; });
  }
  if (!link_) return false;
  log::infof("NATS output: connected to {}", redactedNatsUrls(settings_.link.url));
  if (!settings_.stream.empty()) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = kRequestWaitMs;
    // The library's own limit stays above the window, so it never stalls a publish.
    options.PublishAsync.MaxPending = kWindow * 2;
    options.PublishAsync.AckHandler = &NatsOutput::onAck;
    options.PublishAsync.AckHandlerClosure = this;
    std::string error;
    js_ = openJetStream(*link_, &options, error);
    if (!js_) {
      streamError_ = "JetStream: " + error;
    } else if (!ensureStream()) {
      log::warnf("NATS output: {}", streamError_);  // tried again with the frames
    }
  }
  return true;
}

NatsOutput::~NatsOutput() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (js_ && link_ && link_->connected()) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kFinalAckWaitMs;
    js_PublishAsyncComplete(js_.get(), &options);
  }
  // Closed before the context goes: no acknowledgement arrives after this.
  if (link_ && link_->connection() != nullptr) natsConnection_Close(link_->connection());
  js_.reset();
  link_.reset();
}

void NatsOutput::offer(std::span<const TcpMessage> frames) {
  const std::size_t taken = queue_.trySendAll(frames);
  if (taken < frames.size()) {
    dropped_.fetch_add(frames.size() - taken, std::memory_order_relaxed);
  }
}

void NatsOutput::onAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* err, void* closure) {
  auto* self = static_cast<NatsOutput*>(closure);
  if (err == nullptr) {
    self->acked_.fetch_add(1, std::memory_order_relaxed);
  } else {
    self->failed_.fetch_add(1, std::memory_order_relaxed);
  }
  natsMsg_Destroy(msg);
}

void NatsOutput::run(const std::stop_token& stop) {
  if (!connect(stop)) return;
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  while (queue_.receiveAll(batch, kMaxBatch, stop)) {
    noticeQueueDrops();
    for (const TcpMessage& frame : batch) publish(frame);
    batch.clear();
  }
}

// Frames that the feeders could not queue start an outage of their own.
void NatsOutput::noticeQueueDrops() {
  const std::uint64_t now = dropped_.load(std::memory_order_relaxed);
  if (now == droppedSeen_) return;
  if (!outage_) {
    outage_ = true;
    droppedBefore_ = droppedSeen_;
    log::warnf("NATS output: dropping frames: {}", "the queue is full");
  }
  droppedSeen_ = now;
}

void NatsOutput::publish(const TcpMessage& frame) {
  std::string reason = blocker();
  if (reason.empty()) {
    const natsStatus s = send(frame, sequence_ + 1);
    if (s != NATS_OK) reason = natsErrorText(s);
  }
  if (!reason.empty()) {
    drop(reason, 1);
    return;
  }
  ++sequence_;
  published_.add();
  if (outage_) {
    outage_ = false;
    const std::uint64_t lost = dropped_.load(std::memory_order_relaxed) - droppedBefore_;
    log::infof("NATS output: publishing again, {} frames dropped", lost);
  }
}

std::string NatsOutput::blocker() {
  if (!link_->connected()) return "not connected to a server";
  if (settings_.stream.empty()) return {};
  if (!js_) return streamError_;
  if (!ensureStream()) return streamError_;
  const std::int64_t unacked =
      static_cast<std::int64_t>(jsPublished_ - acked_.load(std::memory_order_relaxed) -
                                failed_.load(std::memory_order_relaxed));
  if (unacked >= kWindow) return "too many unacknowledged publishes";
  return {};
}

// Looks the stream up once per connection (a server restarted with a fresh
// store has lost it) and creates it when it is missing.
bool NatsOutput::ensureStream() {
  const std::uint64_t reconnects = link_->reconnects();
  if (streamReady_ && streamCheckedAt_ == reconnects) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextStreamTry_) return false;
  nextStreamTry_ = now + kStreamRetry;
  streamReady_ = false;

  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js_.get(), settings_.stream.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND) {
    const std::string subjects = settings_.subject + ".>";
    const char* subjectList[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = settings_.stream.c_str();
    config.Subjects = subjectList;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    if (settings_.maxAge > 0) config.MaxAge = settings_.maxAge * 1'000'000;  // nanoseconds
    if (settings_.maxBytes > 0) config.MaxBytes = static_cast<std::int64_t>(settings_.maxBytes);
    s = js_AddStream(&info, js_.get(), &config, nullptr, &code);
    if (s == NATS_OK) log::infof("NATS output: created stream {}", settings_.stream);
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s != NATS_OK) {
    streamError_ = fmt::format("stream {}: {}", settings_.stream, natsErrorText(s));
    return false;
  }
  streamReady_ = true;
  streamCheckedAt_ = reconnects;
  return true;
}

natsStatus NatsOutput::send(const TcpMessage& frame, std::uint64_t sequence) {
  const bool fromRadar = frame.direction() == Direction::FromRadar;
  const std::string& subject = subjects_[(fromRadar ? 0 : 256) + frame.type()];
  natsMsg* raw = nullptr;
  natsStatus s =
      natsMsg_Create(&raw, subject.c_str(), nullptr, reinterpret_cast<const char*>(frame.data()),
                     static_cast<int>(frame.size()));
  NatsMsg msg(raw);
  if (s != NATS_OK) return s;
  const std::string received = std::to_string(frame.receivedNanos());
  const std::string seq = std::to_string(sequence);
  const std::string id = runId_ + "-" + seq;
  s = natsMsgHeader_Set(msg.get(), kReceivedHeader, received.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), kSequenceHeader, seq.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), kMsgIdHeader, id.c_str());
  if (s != NATS_OK) return s;
  if (!js_) return natsConnection_PublishMsg(link_->connection(), msg.get());

  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = kAckWaitMs;
  natsMsg* owned = msg.release();
  s = js_PublishMsgAsync(js_.get(), &owned, &options);
  // The library has taken the message unless it left the pointer set.
  natsMsg_Destroy(owned);
  if (s == NATS_OK) ++jsPublished_;
  return s;
}

void NatsOutput::drop(const std::string& reason, std::uint64_t count) {
  const std::uint64_t before = dropped_.fetch_add(count, std::memory_order_relaxed);
  droppedSeen_ += count;
  if (outage_) return;
  outage_ = true;
  droppedBefore_ = before;
  log::warnf("NATS output: dropping frames: {}", reason);
}

}  // namespace orlim
