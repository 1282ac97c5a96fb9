#pragma once
// What the status service asks of the components it reports on. Each
// implementation synchronises the read with its own tasks' changes.

#include <cstddef>

namespace orlim {

// A server with a set of registered clients (a broadcast server).
class ClientCounter {
 public:
  virtual ~ClientCounter() = default;
  virtual std::size_t clientCount() const = 0;
};

// A component with one link that is up or down (the radar client, the control server).
class LinkStatus {
 public:
  virtual ~LinkStatus() = default;
  virtual bool isConnected() const = 0;
};

}  // namespace orlim
