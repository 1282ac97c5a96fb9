#pragma once
// Mounts of the test's own: a small file system, or a file mounted over
// another, seen by the test's thread and the processes it starts, and by
// nobody else.

#include <cstdint>
#include <functional>
#include <string>

namespace orlim::test {

// Runs `body` on a thread of its own inside a new mount namespace in which
// nothing propagates to the host, and waits for it. The mounts made there end
// with the thread and the processes it started. Returns false with `why` set,
// `body` not run, where such a namespace cannot be made (no privilege for it).
bool runInPrivateMounts(std::string& why, const std::function<void()>& body);

// Inside such a namespace: mounts a tmpfs of `bytes` bytes on `folder`.
bool mountTmpfs(const std::string& folder, std::uint64_t bytes, std::string& why);
// Inside such a namespace: mounts `source` over the file `target`, which can
// then be neither removed nor renamed (EBUSY).
bool bindFile(const std::string& source, const std::string& target, std::string& why);

}  // namespace orlim::test
