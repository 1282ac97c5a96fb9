// Broadcast server.
//
// Two tasks. The accept loop runs in start(): it accepts clients and hands
// each one to the sender task, waiting until the sender has taken it. The
// sender task takes frames from the server's broadcast queue and writes every
// frame that passes the filter to every registered client; it runs for the life
// of the server, which in the process is the life of the process.
//
// Only the sender task changes the connection set, so it walks the set without
// taking the lock and without a copy; every change it makes (a client added or
// dropped) holds the lock, and so does every reader in another task (the accept
// loop at shutdown, the status service counting clients). A client is
// registered between two fan-outs, never during one, and so receives whole
// frames from the next one on.
//
// The sender waits for "a frame or a new client" without a general select: it
// receives from the queue with a stop token that the accept loop triggers when
// it hands a client over. The token is renewed each time a client is taken.
//
// Nothing is ever read from a client. A client that has gone is noticed when a
// write to it fails; it is closed and dropped, and the others carry on.

#include "broadcastserver.h"

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "log.h"
#include "utf8.h"

namespace orlim {

namespace {

// A shortage of descriptors or memory at accept: wait a little before retrying.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// A failure that the relay cannot survive: the text on standard error, exit status 2.
[[noreturn]] void failProcess(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  log::exitProcess(2);
}

// The code points of a UTF-8 text; a byte that starts no valid sequence counts
// as one character of its own (U+FFFD).
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::decodeUtf8(text, i, cp);
    out.push_back(len > 0 ? cp : U'\uFFFD');
    i += len > 0 ? len : 1;
  }
  return out;
}

// Whole-text wildcard match. A "*" first takes the empty run; on a mismatch the
// latest "*" takes one character more, which covers every way an earlier "*"
// could have split the text.
bool wildcardMatch(const std::u32string& pattern, const std::u32string& text) {
  constexpr std::size_t kNone = std::u32string::npos;
  std::size_t p = 0, t = 0, star = kNone, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

bool typeMatch(std::uint8_t value, const std::vector<std::string>& filter) {
  const std::string digits = std::to_string(value);
  const std::u32string text(digits.begin(), digits.end());
  for (const std::string& entry : filter) {
    // An empty entry matches only the empty text, which no type has.
    if (entry.empty()) continue;
    if (entry == "*" || wildcardMatch(codePoints(entry), text)) return true;
  }
  return false;
}

BroadcastServer::BroadcastServer(std::string host, MessageChannel& input,
                                 std::vector<std::string> allowedTags)
    : host_(std::move(host)), input_(input), allowedTags_(std::move(allowedTags)) {
  for (int type = 0; type < 256; ++type) {
    passes_[type] = typeMatch(static_cast<std::uint8_t>(type), allowedTags_);
  }
}

BroadcastServer::~BroadcastServer() {
  {
    std::lock_guard lock(handMutex_);
    ending_ = true;
    wake_.request_stop();
  }
  {
    // Wakes a sender blocked in a write to a client that does not read.
    std::lock_guard lock(connectionsMutex_);
    for (const Client& client : connections_) client.connection->shutdownBoth();
  }
  if (sender_.joinable()) sender_.join();
}

std::unique_ptr<BroadcastServer> createBroadcastServer(const std::string& host,
                                                       MessageChannel& input,
                                                       std::vector<std::string> allowedTags) {
  return std::make_unique<BroadcastServer>(host, input, std::move(allowedTags));
}

std::string BroadcastServer::name() const { return "Broadcast server (" + host_ + ")"; }

std::size_t BroadcastServer::clientCount() const {
  std::lock_guard lock(connectionsMutex_);
  return connections_.size();
}

void BroadcastServer::start() {
  // The sender drains the queue from the start, clients or not, so that this
  // server never holds up the radar client. It is never stopped.
  sender_ = std::thread([this] { senderLoop(); });

  // A shutdown may come before the listener is stored, when stop() finds nothing
  // to close: look at the signal before listening and again after.
  if (shutdownCh_.stop_requested()) return;
  std::string error;
  net::Socket socket = net::listenTcp(host_, error);
  if (!socket) failProcess(error);
  {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(socket);
  }
  if (!shutdownCh_.stop_requested()) acceptLoop();
  closeAllAtShutdown();
  std::lock_guard lock(listenerMutex_);
  listener_.close();
}

void BroadcastServer::stop() {
  std::lock_guard lock(listenerMutex_);
  // Shut down rather than close: the accept loop may still be using the descriptor.
  listener_.shutdownBoth();
}

void BroadcastServer::acceptLoop() {
  for (;;) {
    int err = 0;
    net::Socket socket = net::acceptTcp(listener_, err);
    if (socket) {
      std::string address = net::remoteAddress(socket.fd());
      if (!handOver({std::make_shared<net::Socket>(std::move(socket)), std::move(address)})) return;
      continue;
    }
    if (shutdownCh_.stop_requested()) return;
    if (!net::isTransientAcceptError(err)) {
      failProcess("accept tcp " + host_ + ": " + net::errorText(err));
    }
    // A peer that gave up before accept, or a momentary shortage: not the end of the relay.
    log::warnf("Error while accepting a broadcast client: {}", net::errorText(err));
    if (net::acceptErrorWantsPause(err)) std::this_thread::sleep_for(kAcceptPause);
  }
}

// False when the shutdown came while the sender was still busy; the client is
// then closed without being registered.
bool BroadcastServer::handOver(Client client) {
  std::unique_lock lock(handMutex_);
  pending_ = std::move(client);
  wake_.request_stop();
  if (handed_.wait(lock, shutdownCh_.get_token(), [&] { return !pending_; })) return true;
  pending_.reset();
  return false;
}

void BroadcastServer::closeAllAtShutdown() {
  std::lock_guard lock(connectionsMutex_);
  if (connections_.empty()) return;
  log::infof("Shutdown {} broadcast connections", connections_.size());
  // The clients stay in the set: the sender drops each on its next failed write.
  for (const Client& client : connections_) client.connection->shutdownBoth();
}

void BroadcastServer::senderLoop() {
  std::vector<TcpMessage> batch;
  batch.reserve(kMaxBatch);
  for (;;) {
    std::optional<Client> client;
    std::stop_token wake;
    {
      std::lock_guard lock(handMutex_);
      if (ending_) return;
      if (pending_) {
        client = std::move(pending_);
        pending_.reset();
      }
      // Renewed once used: by the client just taken, or by one withdrawn at shutdown.
      if (wake_.stop_requested()) wake_ = std::stop_source();
      wake = wake_.get_token();
    }
    if (client) {
      registerClient(std::move(*client));
      handed_.notify_all();
      continue;
    }
    // Every frame waiting is written to each client with one writev.
    if (!input_.receiveAll(batch, kMaxBatch, wake)) continue;  // a client is waiting to be registered
    fanOut(batch);
    batch.clear();
  }
}

void BroadcastServer::registerClient(Client client) {
  log::infof("Connected to broadcast server from {}", client.address);
  std::lock_guard lock(connectionsMutex_);
  connections_.push_back(std::move(client));
}

void BroadcastServer::fanOut(const std::vector<TcpMessage>& frames) {
  // With nobody to write to the frames are dropped; the filter need not be asked.
  if (connections_.empty()) return;
  passing_.clear();
  for (const TcpMessage& frame : frames) {
    if (passes_[frame.type()]) passing_.push_back(&frame);
  }
  if (passing_.empty()) return;
  failed_.clear();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (!writeFrames(connections_[i], passing_)) failed_.push_back(i);
  }
  if (failed_.empty()) return;
  std::lock_guard lock(connectionsMutex_);
  // Back to front, so the indexes still left stay valid. Letting go of the last
  // reference closes the descriptor.
  for (auto it = failed_.rbegin(); it != failed_.rend(); ++it) {
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

// Writes the frames, all of them shared and none copied, in one system call
// where the kernel takes them at once. False when the write failed.
bool BroadcastServer::writeFrames(const Client& client,
                                  const std::vector<const TcpMessage*>& frames) {
  const int fd = client.connection->fd();
  net::IoResult result;
  if (frames.size() == 1) {
    result = net::writeAll(fd, frames[0]->data(), frames[0]->size());
  } else {
    iov_.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      iov_[i].iov_base = const_cast<std::uint8_t*>(frames[i]->data());
      iov_[i].iov_len = frames[i]->size();
    }
    result = net::writevAll(fd, iov_.data(), static_cast<int>(iov_.size()));
  }
  if (log::enabled(log::Level::Debug)) {
    // One line per frame that went out whole.
    std::size_t left = result.bytes;
    for (const TcpMessage* frame : frames) {
      if (left < frame->size()) break;
      left -= frame->size();
      log::debugf("{} bytes written to {}", frame->size(), client.address);
    }
  }
  if (result.ok()) return true;
  log::infof("Disconnected from broadcast server from {}", client.address);
  return false;
}

}  // namespace orlim
