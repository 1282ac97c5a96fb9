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

  // Moves the calling thread, and every thread and process it starts
  // afterwards, into a new network namespace with its loopback up. There is
  // no way back: call it on a thread of its own. Returns false with `why` set
  // where such a namespace cannot be made (no privilege for it).
  bool enter(std::string& why);

  // Moves the calling thread, and every thread it starts afterwards, into a new
  // network namespace with its loopback up, in which `port` is the only
  // ephemeral port. A connect to 127.0.0.1:`port` while nothing listens there
  // then takes `port` as its local port too and connects to itself. There is
  // no way back: call it on a thread of its own. Returns false with `why` set
  // where such a namespace cannot be made (no privilege for it).
  bool enterWithOneEphemeralPort(int port, std::string& why);

  // Sets the ephemeral port range of that namespace, from any thread.
  bool setEphemeralRange(int low, int high);

  // Takes the address ::1 off the loopback of the calling thread's namespace.
  // Connections over it stay open, but nothing sent on them arrives any more
  // and nothing comes back: their peers have vanished without a word, while
  // IPv4 goes on. False with `why` set where it cannot be done.
  static bool removeIpv6Loopback(std::string& why);

 private:
  int rangeFd_ = -1;  // the namespace's port range setting, opened inside it
};

// Runs `body` on a thread of its own inside a PrivateNetwork entered with
// enterWithOneEphemeralPort(port), and waits for it. Returns false with `why`
// set, `body` not run, where such a network cannot be made.
bool runWithOneEphemeralPort(int port, std::string& why, const std::function<void()>& body);

// Runs `body` on a thread of its own inside a PrivateNetwork, and waits for
// it; the processes it starts share that network. Returns false with `why`
// set, `body` not run, where such a network cannot be made.
bool runInPrivateNetwork(std::string& why, const std::function<void()>& body);

}  // namespace orlim::test
