#include "outputs/natslink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/natsurl.h"
#include "log/log.h"

namespace orlim {

namespace {

// Rounds of reconnection attempts: the servers may be down for hours.
constexpr int kReconnectForever = -1;
constexpr std::int64_t kReconnectWaitMs = 500;
constexpr std::int64_t kConnectTimeoutMs = 2000;

struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using Options = std::unique_ptr<natsOptions, OptionsDeleter>;

}  // namespace

namespace {

// The library's detail without the place in its sources that it begins with:
// "(conn.c:1905): Authorization Violation" is "Authorization Violation".
std::string withoutSourcePlace(std::string detail) {
  if (detail.starts_with("(")) {
    if (const std::size_t end = detail.find("): "); end != std::string::npos) {
      detail.erase(0, end + 3);
    }
  }
  return detail;
}

}  // namespace

std::string natsErrorText(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(status);
  if (detail != nullptr && *detail != '\0' && last == status) {
    const std::string plain = withoutSourcePlace(detail);
    if (plain != text) text += ": " + plain;
  }
  return text;
}

// Also the callback of a connection made at last after a start with the servers
// down: without it, the connect call would wait for the servers.
void NatsLink::onReconnected(natsConnection*, void* closure) {
  static_cast<NatsLink*>(closure)->reconnects_.fetch_add(1, std::memory_order_acq_rel);
}

void NatsLink::onReconnectedLogged(natsConnection* nc, void* closure) {
  onReconnected(nc, closure);
  log::infof("NATS output: connected to the server again");
}

void NatsLink::onDisconnected(natsConnection* nc, void*) {
  const char* detail = nullptr;
  const natsStatus s = natsConnection_GetLastError(nc, &detail);
  const std::string reason = s == NATS_OK || detail == nullptr || *detail == '\0'
                                 ? std::string("the connection was lost")
                                 : withoutSourcePlace(detail);
  log::warnf("NATS output: disconnected from the server: {}; trying again", reason);
}

bool NatsLink::check(const NatsSettings& settings, std::string& error) {
  return make(settings, false, false, error) != nullptr;
}

bool NatsLink::checkFiles(const NatsSettings& settings, std::string& error) {
  if (splitNatsUrls(settings.url).empty()) {
    error = "no server URL";
    return false;
  }
  // The library reads the credentials at each connection attempt, and a file
  // it cannot read would only show as servers that never answer.
  if (!settings.credentials.empty()) {
    struct stat st {};
    if (::stat(settings.credentials.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error = fmt::format("credentials file {}: not a file", settings.credentials);
      return false;
    }
    if (::access(settings.credentials.c_str(), R_OK) != 0) {
      error = fmt::format("credentials file {}: {}", settings.credentials, std::strerror(errno));
      return false;
    }
  }
  return true;
}

std::unique_ptr<NatsLink> NatsLink::open(const NatsSettings& settings, std::string& error) {
  return make(settings, true, true, error);
}

std::unique_ptr<NatsLink> NatsLink::connectOnce(const NatsSettings& settings, std::string& error) {
  return make(settings, false, true, error);
}

// The options of the connection, checked by the library (a CA file it cannot
// load fails here); with `connect`, the connection too.
std::unique_ptr<NatsLink> NatsLink::make(const NatsSettings& settings, bool retry, bool connect,
                                         std::string& error) {
  if (!checkFiles(settings, error)) return nullptr;
  const std::vector<std::string> urls = splitNatsUrls(settings.url);
  std::vector<const char*> servers;
  servers.reserve(urls.size());
  for (const std::string& url : urls) servers.push_back(url.c_str());

  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  Options options(raw);
  auto link = std::make_unique<NatsLink>();
  if (s == NATS_OK) {
    s = natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK && !settings.name.empty())
    s = natsOptions_SetName(options.get(), settings.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(options.get(), kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.get(), kReconnectForever);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options.get(), kReconnectWaitMs);
  if (s == NATS_OK && retry)
    s = natsOptions_SetRetryOnFailedConnect(options.get(), true, &NatsLink::onReconnected,
                                            link.get());
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectedCB(
        options.get(), retry ? &NatsLink::onReconnected : &NatsLink::onReconnectedLogged,
        link.get());
  }
  if (s == NATS_OK && !retry)
    s = natsOptions_SetDisconnectedCB(options.get(), &NatsLink::onDisconnected, link.get());
  if (s == NATS_OK && !settings.credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options.get(), settings.credentials.c_str(),
                                                nullptr);
  }
  // A tls:// server is TLS or nothing: the library alone would talk to it in
  // the clear when no CA file is set.
  const bool tlsUrl = std::any_of(urls.begin(), urls.end(),
                                  [](const std::string& url) { return url.starts_with("tls://"); });
  if (s == NATS_OK && (tlsUrl || !settings.tls.empty()))
    s = natsOptions_SetSecure(options.get(), true);
  if (s == NATS_OK && !settings.tls.empty()) {
    s = natsOptions_LoadCATrustedCertificates(options.get(), settings.tls.c_str());
  }
  if (s != NATS_OK) {
    error = natsErrorText(s);
    return nullptr;
  }
  if (!connect) return link;
  s = natsConnection_Connect(&link->connection_, options.get());
  // Not yet connected: the library goes on trying in its own tasks.
  if (s != NATS_OK && !(retry && s == NATS_NOT_YET_CONNECTED)) {
    error = natsErrorText(s);
    return nullptr;
  }
  return link;
}

NatsLink::~NatsLink() {
  if (connection_ == nullptr) return;
  natsConnection_Close(connection_);
  natsConnection_Destroy(connection_);
}

bool NatsLink::connected() const {
  return connection_ != nullptr && natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

JetStream openJetStream(const NatsLink& link, const jsOptions* options, std::string& error) {
  jsCtx* js = nullptr;
  const natsStatus s =
      natsConnection_JetStream(&js, link.connection(), const_cast<jsOptions*>(options));
  if (s != NATS_OK) {
    error = natsErrorText(s);
    return nullptr;
  }
  return JetStream(js);
}

}  // namespace orlim
