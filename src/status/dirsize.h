#pragma once
// The dump folder's figures: the size of a tree and the free space of its file system.

#include <cstdint>
#include <functional>
#include <string>

namespace orlim {

// Total size of every entry under `path` that is not a folder, links counted as
// the links themselves (the root too). Entries are taken in byte order of their
// names; the walk stops at the first error, returning the sum so far and the
// error's text.
struct DirSizeResult {
  std::uint64_t size = 0;
  std::string error;       // empty when the whole tree was walked
  bool abandoned = false;  // keepGoing() said stop: the size means nothing
};
DirSizeResult DirSize(const std::string& path);
// The same walk, given up as soon as `keepGoing` returns false (it is asked
// every few hundred entries).
DirSizeResult DirSize(const std::string& path, const std::function<bool()>& keepGoing);

// Bytes that unprivileged users may still write on the file system holding
// `path`; 0 when its statistics cannot be read.
std::uint64_t DiskFree(const std::string& path);

}  // namespace orlim
