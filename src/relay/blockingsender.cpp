// The blocking sender.
//
// Threads: push() runs on the port's sender or forwarding task, one push at a
// time, and is the only writer to the clients. add(), remove(), shutdownAll()
// and end() come from the accept, read or main task, and the hang-up
// watcher's task reports departures. Each of them changes the client set by
// replacing it under the mutex; push() takes the set of the moment under the
// mutex and writes without it, so a client that does not read holds up the
// push (by design) but never a task that counts, adds or removes clients.
//
// A client leaves once: whoever takes it out of the current set (a failed
// write, a hang-up notice, the owner) is the one who reports it, so a client
// whose write fails just after its hang-up was seen is not reported twice.
// After shutdownAll() the hang-up notices are ignored: the clients that the
// shutdown closed stay registered until a write to each fails. After end()
// they are ignored too: what the end cuts short is not a departure.

#include "relay/blockingsender.h"

#include <algorithm>
#include <utility>

#include "frame/batchwrite.h"
#include "relay/hangupwatcher.h"

namespace orlim {

BlockingSender::BlockingSender(DeliveryHooks hooks, bool watchHangUps)
    : hooks_(std::move(hooks)), clients_(std::make_shared<const Set>()) {
  if (watchHangUps) {
    watcher_ = std::make_unique<HangUpWatcher>([this](std::uint64_t id) { hungUp(id); });
  }
}

BlockingSender::~BlockingSender() {
  end();
  watcher_.reset();
}

void BlockingSender::add(DeliveryClient client) {
  auto entry = std::make_shared<Client>();
  entry->client = std::move(client);
  int err = 0;
  {
    std::lock_guard lock(mutex_);
    entry->id = nextId_++;
    auto set = std::make_shared<Set>(*clients_);
    set->push_back(entry);
    clients_ = std::move(set);
    // Watched before anyone can count it, under the lock that its hang-up
    // notice takes: a client that has already gone is reported as soon as
    // the lock is let go, and dropped then.
    if (watcher_) err = watcher_->watch(entry->client.connection->fd(), entry->id);
  }
  if (err != 0 && hooks_.unwatched) hooks_.unwatched(entry->client, err);
}

void BlockingSender::remove(const net::Connection& connection) {
  std::lock_guard lock(mutex_);
  auto set = std::make_shared<Set>(*clients_);
  std::erase_if(*set, [&](const auto& c) { return c->client.connection == connection; });
  clients_ = std::move(set);
}

bool BlockingSender::take(const Client& client) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(clients_->begin(), clients_->end(),
                               [&](const auto& c) { return c.get() == &client; });
  if (it == clients_->end()) return false;
  auto set = std::make_shared<Set>(*clients_);
  set->erase(set->begin() + (it - clients_->begin()));
  clients_ = std::move(set);
  return true;
}

void BlockingSender::hungUp(std::uint64_t id) {
  std::shared_ptr<const Client> client;
  {
    std::lock_guard lock(mutex_);
    // The shutdown closed every client itself; they stay until a write fails.
    // At the end nothing is reported any more.
    if (shutDown_ || ending_) return;
    for (const auto& c : *clients_) {
      if (c->id == id) client = c;
    }
  }
  // A client already dropped after a failed write is not found.
  if (!client || !take(*client)) return;
  counts_.hungUp.add();
  if (hooks_.hungUp) hooks_.hungUp(client->client);
}

void BlockingSender::push(std::span<const TcpMessage* const> frames) {
  std::shared_ptr<const Set> set;
  {
    std::lock_guard lock(mutex_);
    if (ending_ || clients_->empty()) return;
    set = clients_;
    inFlight_ = set;
  }
  std::uint64_t frameBytes = 0;
  for (const TcpMessage* frame : frames) frameBytes += frame->size();
  // Counted once per batch rather than per frame and client.
  std::uint64_t framesSent = 0;
  std::uint64_t bytesSent = 0;
  for (std::size_t i = 0; i < set->size(); ++i) {
    writing_.store(i, std::memory_order_relaxed);
    const Client& client = *(*set)[i];
    const net::IoResult result = sendFrames(client.client.connection->fd(), frames, iov_);
    const std::size_t whole = result.ok() ? frames.size() : progressOf(frames, result.bytes).whole;
    if (hooks_.written && hooks_.wantWritten && hooks_.wantWritten()) {
      for (std::size_t f = 0; f < whole; ++f) hooks_.written(client.client, *frames[f]);
    }
    framesSent += whole;
    bytesSent += result.ok() ? frameBytes : result.bytes;
    if (!result.ok() && take(client)) {
      counts_.failed.add();
      if (hooks_.failed) hooks_.failed(client.client);
    }
  }
  counts_.frames.add(framesSent);
  counts_.bytes.add(bytesSent);
  std::lock_guard lock(mutex_);
  lastWritten_ = set->back()->client.address;
  inFlight_.reset();  // a client dropped meanwhile is closed with the last handle
}

std::size_t BlockingSender::clientCount() const {
  std::lock_guard lock(mutex_);
  return clients_->size();
}

void BlockingSender::shutdownAll() {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
  for (const auto& c : *clients_) c->client.connection->shutdownBoth();
}

void BlockingSender::end() {
  std::lock_guard lock(mutex_);
  ending_ = true;
  // Wakes a push blocked in a write to a client that does not read.
  for (const auto& c : *clients_) c->client.connection->shutdownBoth();
  if (inFlight_) {
    for (const auto& c : *inFlight_) c->client.connection->shutdownBoth();
  }
}

std::string BlockingSender::clientBeingWritten() const {
  std::lock_guard lock(mutex_);
  if (!inFlight_) return lastWritten_;
  const std::size_t i = writing_.load(std::memory_order_relaxed);
  return i < inFlight_->size() ? (*inFlight_)[i]->client.address : std::string();
}

}  // namespace orlim
