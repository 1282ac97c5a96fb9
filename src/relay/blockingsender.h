#pragma once
// BlockingSender: the delivery of a port without limits. The pushing task
// writes each batch to every client in turn, with blocking sends, and so
// waits for its slowest client: back-pressure by design.

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/delivery.h"

namespace orlim {

class HangUpWatcher;

class BlockingSender : public Delivery {
 public:
  // With `watchHangUps`, a task of its own watches every client for the end
  // of its connection and drops it at once (hooks.hungUp); otherwise a client
  // that has gone is found at its next write, or removed by the owner.
  BlockingSender(DeliveryHooks hooks, bool watchHangUps);
  ~BlockingSender() override;
  BlockingSender(const BlockingSender&) = delete;
  BlockingSender& operator=(const BlockingSender&) = delete;

  void add(DeliveryClient client) override;
  void remove(const net::Connection& connection) override;
  void push(std::span<const TcpMessage* const> frames) override;
  std::size_t clientCount() const override;
  void shutdownAll() override;
  void end() override;
  std::string clientBeingWritten() const override;
  const DeliveryCounts& counts() const override { return counts_; }

 private:
  struct Client {
    DeliveryClient client;
    std::uint64_t id = 0;  // how the hang-up watcher names it; never reused
  };
  using Set = std::vector<std::shared_ptr<const Client>>;

  // Called by the hang-up watcher's task.
  void hungUp(std::uint64_t id);
  // Takes the client out of the set; false when it was no longer there.
  bool take(const Client& client);
  // Writes the frames to one client; true when they all went out.
  bool writeTo(const Client& client, std::span<const TcpMessage* const> frames);

  const DeliveryHooks hooks_;
  DeliveryCounts counts_;

  // The set is replaced whole on every change (copy on write), so that a push
  // walks the set it took without the lock while clients come and go: a client
  // added meanwhile gets the next batch, one that left is written no more once
  // the push that holds it is over.
  mutable std::mutex mutex_;
  std::shared_ptr<const Set> clients_;   // guarded by mutex_
  std::shared_ptr<const Set> inFlight_;  // guarded by mutex_: the set a push is walking
  std::string lastWritten_;              // guarded by mutex_: the last push's last client
  std::atomic<std::size_t> writing_{0};  // the index in inFlight_ being written
  std::uint64_t nextId_ = 1;             // guarded by mutex_
  bool shutDown_ = false;                // guarded by mutex_: hang-ups are ignored from then on
  bool ending_ = false;                  // guarded by mutex_

  std::vector<struct iovec> iov_;  // the pushing task's scratch space

  // Last, so that its task has ended before the members it reports to go.
  std::unique_ptr<HangUpWatcher> watcher_;
};

}  // namespace orlim
