#pragma once
// NatsLink: one connection to a set of NATS servers, with the client
// library's own reconnection, for the NATS output and the tools.
//
// open() makes the connection with retry-on-failed-connect: servers that are
// down at the start are no error, the library keeps trying in its own tasks
// (forever, a short pause between rounds). connectOnce() makes one round of
// attempts and tells why it failed (authorization, TLS, refused, timed out),
// for a caller that retries in a task of its own; once connected, the library
// reconnects after a loss, and each loss and return is logged. Only settings
// that can never work (a URL that does not parse, a credentials or CA file
// that cannot be read) fail check(). Credentials are read by the library from
// their files and never pass through this code or its log lines.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

namespace orlim {

struct NatsSettings {
  std::string url;          // one or more server URLs, comma-separated
  std::string credentials;  // a credentials file; empty: none
  std::string tls;          // a CA file; set: TLS, the servers checked against it
  std::string name;         // the client name the servers show
};

// The library's text for `status`, with its more precise last error when it has one.
std::string natsErrorText(natsStatus status);

class NatsLink {
 public:
  // False with `error` set when the settings can never work.
  static bool check(const NatsSettings& settings, std::string& error);
  // Null with `error` set when the settings cannot work.
  static std::unique_ptr<NatsLink> open(const NatsSettings& settings, std::string& error);
  // One round of attempts over the servers, waiting for each as long as the
  // connect timeout; null with `error` set to the reason when none took it.
  static std::unique_ptr<NatsLink> connectOnce(const NatsSettings& settings, std::string& error);
  NatsLink() = default;  // not connected: open() makes the links in use
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* connection() const { return connection_; }
  bool connected() const;
  // Raised each time the library has connected again after a loss (or
  // connected at last, after a start with the servers down).
  std::uint64_t reconnects() const { return reconnects_.load(std::memory_order_acquire); }

 private:
  static bool checkFiles(const NatsSettings& settings, std::string& error);
  static std::unique_ptr<NatsLink> make(const NatsSettings& settings, bool retry, bool connect,
                                        std::string& error);
  static void onReconnected(natsConnection* nc, void* closure);
  static void onReconnectedLogged(natsConnection* nc, void* closure);
  static void onDisconnected(natsConnection* nc, void* closure);

  natsConnection* connection_ = nullptr;
  std::atomic<std::uint64_t> reconnects_{0};
};

// A JetStream context on a link; null with `error` set when the library refuses one.
struct JsCtxDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
using JetStream = std::unique_ptr<jsCtx, JsCtxDeleter>;
JetStream openJetStream(const NatsLink& link, const jsOptions* options, std::string& error);

struct NatsMsgDeleter {
  void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
using NatsMsg = std::unique_ptr<natsMsg, NatsMsgDeleter>;

struct NatsSubscriptionDeleter {
  void operator()(natsSubscription* sub) const { natsSubscription_Destroy(sub); }
};
using NatsSubscription = std::unique_ptr<natsSubscription, NatsSubscriptionDeleter>;

}  // namespace orlim
