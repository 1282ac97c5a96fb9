#pragma once
// A network of the test's own, for what cannot be provoked on the host's
// network without changing settings that every other program shares.

#include <functional>
#include <string>

namespace orlim::test {

class PrivateNetwork {
 public:
  PrivateNetwork() = default;
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Moves the calling thread, and every thread it starts afterwards, into a new
  // network namespace with its loopback up, in which `port` is the only
  // ephemeral port. A connect to 127.0.0.1:`port` while nothing listens there
  // then takes `port` as its local port too and connects to itself. There is
  // no way back: call it on a thread of its own. Returns false with `why` set
  // where such a namespace cannot be made (no privilege for it).
  bool enterWithOneEphemeralPort(int port, std::string& why);

  // Sets the ephemeral port range of that namespace, from any thread.
  bool setEphemeralRange(int low, int high);

 private:
  int rangeFd_ = -1;  // the namespace's port range setting, opened inside it
};

// Runs `body` on a thread of its own inside a PrivateNetwork entered with
// enterWithOneEphemeralPort(port), and waits for it. Returns false with `why`
// set, `body` not run, where such a network cannot be made.
bool runWithOneEphemeralPort(int port, std::string& why, const std::function<void()>& body);

}  // namespace orlim::test
