#pragma once
// NatsOutput: publishes every frame the relay reads, from the radar and from
// control clients, to NATS (core, or a JetStream stream), without ever
// holding the relay up.
//
// The radar link and the control port offer their frames (FrameTap); the
// offer puts them into this output's own bounded queue without waiting, and
// drops what does not fit. The publishing task takes them from there and
// hands them to the client library: with a stream, as asynchronous JetStream
// publishes with a bounded window of unacknowledged ones. While the servers
// are unreachable, the stream cannot be made, or the window is full, the
// frames are dropped and counted: one warning when such an outage begins, one
// info line when publishing works again, with the count of the frames lost.
//
// Subject: `<subject>.radar.<code>` for a frame from the radar,
// `<subject>.control.<code>` for one from a control client (the type code in
// decimal). Payload: the whole frame as on the wire. Headers: the receive
// time, this output's sequence of published frames, and a message id made of
// both the start time of the output and the sequence (JetStream drops a
// repeated id within its duplicates window, and a restarted relay never
// repeats one).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/counters.h"
#include "frame/queues.h"
#include "outputs/natslink.h"
#include "relay/frametap.h"

namespace orlim {

struct NatsOutputSettings {
  NatsSettings link;
  std::string subject = "orlim";  // the prefix of every subject
  std::string stream;             // empty: core NATS publishing
  std::int64_t maxAge = 0;        // the stream's limit, milliseconds; 0: none
  std::uint64_t maxBytes = 0;     // the stream's limit, bytes; 0: none
};

// The header names every published frame carries.
inline constexpr const char* kReceivedHeader = "Orlim-Received-Ns";
inline constexpr const char* kSequenceHeader = "Orlim-Sequence";
inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

// The subject of a frame: `<prefix>.radar.<code>` or `<prefix>.control.<code>`.
std::string natsSubjectOf(const std::string& prefix, const TcpMessage& frame);

class NatsOutput : public FrameTap {
 public:
  // Frames waiting for the publishing task, and unacknowledged JetStream publishes.
  static constexpr std::size_t kQueueCapacity = 4096;
  static constexpr std::int64_t kWindow = 1024;

  // Starts the publishing task, which connects in the background (the
  // servers may be down, or never answer). Null with `error` set when the
  // settings can never work.
  static std::unique_ptr<NatsOutput> create(const NatsOutputSettings& settings, std::string& error);
  explicit NatsOutput(NatsOutputSettings settings);
  // Ends the publishing task, gives outstanding acknowledgements a moment, and closes.
  ~NatsOutput() override;
  NatsOutput(const NatsOutput&) = delete;
  NatsOutput& operator=(const NatsOutput&) = delete;

  void offer(std::span<const TcpMessage> frames) override;

  // Frames handed to the servers, acknowledged by the stream, refused or never
  // acknowledged by it, and dropped before they were handed over.
  std::uint64_t published() const { return published_.get(); }
  std::uint64_t acknowledged() const { return acked_.load(std::memory_order_relaxed); }
  std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run(const std::stop_token& stop);
  bool connect(const std::stop_token& stop);
  void publish(const TcpMessage& frame);
  // Empty when the frame can be handed over now, else why not.
  std::string blocker();
  bool ensureStream();
  natsStatus send(const TcpMessage& frame, std::uint64_t sequence);
  void drop(const std::string& reason, std::uint64_t count);
  void noticeQueueDrops();
  static void onAck(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure);

  const NatsOutputSettings settings_;
  const std::string runId_;            // the start time in nanoseconds: the message ids' first part
  std::vector<std::string> subjects_;  // 256 radar subjects, then 256 control subjects
  // The publishing task's from the first connection on; null before it.
  std::unique_ptr<NatsLink> link_;
  JetStream js_;  // null for core publishing

  MessageChannel queue_{kQueueCapacity};
  std::atomic<std::uint64_t> dropped_{0};  // by the feeders and the publishing task
  std::atomic<std::uint64_t> acked_{0};    // by the library's task
  std::atomic<std::uint64_t> failed_{0};   // by the library's task

  // The publishing task's own.
  Count published_;
  std::uint64_t sequence_ = 0;
  std::uint64_t jsPublished_ = 0;
  bool outage_ = false;
  std::uint64_t droppedBefore_ = 0;  // dropped_ when the outage began
  std::uint64_t droppedSeen_ = 0;    // dropped_ as last looked at
  bool streamReady_ = false;
  std::uint64_t streamCheckedAt_ = 0;  // the link's reconnects() when the stream was found
  std::chrono::steady_clock::time_point nextStreamTry_{};
  std::string streamError_;

  std::jthread task_;  // the publishing task; last, so it starts with everything above made
};

}  // namespace orlim
